// InstallerFile: the installer's handle on one loose disk file, reached through the archive store's file
// functions (a loose file is an HTFILE like any archive entry). Every failure becomes an InstallerStatus
// with a localized message and a StatusDetail code (102 read, 104 write, 105 disk full with the missing
// byte count, 108 file not opened or sized, 110 unsupported) that the failure box and the installation
// log show. LineWriter adds a 4096-byte text buffer on top. LoadDiskFile reads a whole disk file.
//
// Paths are stored and handed to the archive store with backslashes. Reads and writes go at the handle's
// position, which starts at 0 after Open and Create.
//
// Thread safety: an object is used by one thread at a time; it has no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/String/Buffers.h"

namespace Kestrune::Installer {

class LocalizationTable;

class InstallerFile {
 public:
  // Closed: empty path, no handle. Its errors are worded through `messages` (null: the process's message
  // table).
  InstallerFile() = default;
  explicit InstallerFile(const LocalizationTable* messages) : messages_(messages) {}
  // Close, its status dropped.
  ~InstallerFile();
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  // True exactly while the object holds a path: after a successful open or create, and also after a
  // failed Open, which keeps the path it tried (Close then empties it).
  bool IsOpen() const { return !path_.empty(); }
  // The backslashed path held; empty while closed.
  const std::string& GetPath() const { return path_; }
  // The open file, or null.
  HTFILE* GetHandle() const { return handle_; }

  // Opens an existing file for reading and writing, else for reading only. Fails with
  // "{File%sAlreadyOpenedAs%s}" (code 109) on an object that holds a path, "{CouldntOpenFile%s}"
  // (code 108) when the file cannot be opened; the path is kept either way.
  InstallerStatus Open(std::string_view path);
  // Resource forks do not exist on this platform: always an error (code 110, or "already opened").
  InstallerStatus OpenRF(std::string_view path);
  // Creates the file for reading and writing, replacing an existing one. Fails like Open on an object
  // that holds a path, and with "{CouldntCreateFile%s}" (code 108, nothing held) when it cannot be made.
  InstallerStatus Create(std::string_view path);
  // Open, for appending: every write goes to the end of the file in one step, also when other writers
  // (other processes) append to it meanwhile. The position is the end after opening.
  InstallerStatus OpenForAppend(std::string_view path);
  // Closes the file; the object is closed afterwards, also when closing failed ("{Error%dClosing%s}").
  InstallerStatus Close();
  // Flushes and closes the handle but keeps the path (IsOpen stays true; Close empties it later); a
  // close that failed is "{Error%dClosing%s}".
  InstallerStatus CommitAndClose();

  // Sets the file size; the position stays. A failure for lack of space is code 105 with the number of
  // bytes missing on the volume; a size the store then reports above 4 GiB - 1 is code 108.
  InstallerStatus Resize(std::uint32_t size);
  // The file size. Above 4 GiB - 1: *size is all ones and the status a warning ("{File%sIsOver4GB}").
  InstallerStatus GetFileSize(std::uint32_t* size);
  // Reads exactly `count` bytes at the position; fewer is a failure (code 102, detail text the path).
  InstallerStatus Read(std::uint32_t count, void* buffer);
  // Writes `count` bytes at the position (code 104 on failure).
  InstallerStatus Overwrite(std::uint32_t count, const void* data);
  // Writes `count` bytes at `offset`, leaving the position alone, so that several threads can fill
  // different parts of the file at once (code 104 on failure).
  InstallerStatus OverwriteAt(std::uint64_t offset, std::uint32_t count, const void* data);
  // Accepted and ignored on this platform while open; on a closed object code 104 and 108 respectively.
  InstallerStatus SetTypeAndCreator(std::uint32_t type, std::uint32_t creator);
  InstallerStatus SetFinderFlags(std::uint32_t flags);

  // The open step of Open and OpenForAppend: the existing file for reading and writing, else for
  // reading; *handle is null on failure. Errors are worded through `messages` (null: the process's).
  static InstallerStatus OpenDiskHandle(HTFILE** handle, std::string_view path, bool append = false,
                                        const LocalizationTable* messages = nullptr);
  // The write step of Overwrite, for any handle (the disk targets write through it).
  static InstallerStatus WriteHandle(HTFILE* handle, std::uint32_t count, const void* data,
                                     const LocalizationTable* messages = nullptr);

 protected:
  // The table the errors are worded through; null for the process's.
  const LocalizationTable* Messages() const { return messages_; }

 private:
  InstallerStatus OpenPath(std::string_view path, bool append);
  // "{Error%dClosing%s}" of this file, with the failing method.
  InstallerStatus ClosingFailure(const char* method) const;

  const LocalizationTable* messages_ = nullptr;
  std::string path_;
  HTFILE* handle_ = nullptr;
};

// An InstallerFile that collects text and writes it in pieces of 4096 bytes or more.
class LineWriter : public InstallerFile {
 public:
  // Text pending from this many bytes on is written out.
  static constexpr std::size_t FlushThreshold = 4096;

  LineWriter();
  explicit LineWriter(const LocalizationTable* messages);
  // Close, its status dropped.
  ~LineWriter();

  // Appends the text; writes everything pending once FlushThreshold bytes or more are pending (and the
  // file is open: without a file the text only collects).
  InstallerStatus Write(std::string_view text);
  // Write of the text followed by "\r\n".
  InstallerStatus WriteLine(std::string_view text);
  // Writes the pending text at the position in one write. A failed write keeps the text, so a later
  // Flush tries it again.
  InstallerStatus Flush();
  // Flush, then InstallerFile::Close; the worse status wins. Text that could not be written is dropped
  // with the file (the status says it was lost).
  InstallerStatus Close();

  // Bytes waiting to be written.
  std::size_t PendingBytes() const { return pending_.size(); }

 private:
  std::vector<char> pending_;
};

// Reads the whole disk file into `buffer` (its capacity becomes the file size). A file above 4 GiB - 1
// is an error, never a buffer of that size. On an error the buffer is emptied (capacity 0). Errors are
// worded through `messages` (null: the process's message table).
InstallerStatus LoadDiskFile(std::string_view path, Kestrune::String::DynamicBuffer& buffer,
                             const LocalizationTable* messages = nullptr);

}  // namespace Kestrune::Installer
