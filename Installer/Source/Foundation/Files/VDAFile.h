// VDAFile: the installer's handle on one file read through the archive store: an entry of an archive,
// or a loose file the store finds on disk. It remembers the archive the file was opened in (without
// owning it: the store keeps the archive alive while the handle refers to it) and turns failures into
// InstallerStatus values with localized messages. The static functions serve the work-order builders
// directly on HTFILE handles; LoadVDAFile reads a whole file into memory.
//
// MD5 selectors are 16 bytes; all zero (or null) selects any version of the file.
//
// Thread safety: an object is used by one thread at a time. Several threads may hold handles on entries
// of one archive; the archive store serializes access to each archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/String/Buffers.h"

namespace Kestrune::Installer {

class LocalizationTable;

constexpr std::size_t MD5SelectorSize = 16;

class VDAFile {
 public:
  // Its errors are worded through `messages` (null: the process's message table).
  VDAFile() = default;
  explicit VDAFile(const LocalizationTable* messages) : messages_(messages) {}
  // Close.
  ~VDAFile();
  VDAFile(const VDAFile&) = delete;
  VDAFile& operator=(const VDAFile&) = delete;

  HTFILE* GetHandle() const { return handle_; }
  // The archive remembered by the last open or find; null for none.
  HTARCHIVE GetArchive() const { return archive_; }
  // The file's MD5 (16 bytes); false when the store knows none (all zero).
  bool GetMD5(std::uint8_t* md5) const;
  // GetOpenFileName of the handle.
  std::string GetName() const;
  // The remembered archive's path, "<unknown>" when there is none.
  std::string GetArchiveName() const;

  // Opens the file (any open file held before is closed first). With a null archive a loose file of that
  // name on disk comes first, then every open archive. The object remembers the archive argument (null
  // stays null also when some open archive answered). Fails with "{Error%dOpening%sInArchive%s}" (108).
  InstallerStatus OpenFromArchiveWithMD5(std::string_view name, const std::uint8_t* md5, HTARCHIVE archive);
  InstallerStatus OpenWithMD5(std::string_view name, const std::uint8_t* md5);
  InstallerStatus OpenByName(std::string_view name, HTARCHIVE archive);
  // Whether the archive (null: any open archive, or the disk) holds the file; remembers the archive when
  // it does. Not found is an error with an empty message and code 108, a plain answer for the caller.
  InstallerStatus FindInArchive(std::string_view name, const std::uint8_t* md5, HTARCHIVE archive);

  // Reads exactly `count` bytes at the position; fewer is a failure ("{MediaError%dReading%sin%sonDisk%s}").
  InstallerStatus Read(std::uint32_t count, void* buffer);
  // GetFileSize of the handle.
  InstallerStatus GetSize(std::uint32_t* size);
  // Closes the handle; archive and handle null; always OK.
  InstallerStatus Close();

  // Opens a file by name through the archive store into *handle (null on failure); `flags` are the
  // store's open flags, to which a null archive adds the disk-first flag. Errors are worded through
  // `messages` (null: the process's message table), as are GetFileSize's.
  static InstallerStatus OpenFromArchive(std::string_view name, const std::uint8_t* md5, HTARCHIVE archive,
                                         std::uint32_t flags, HTFILE** handle,
                                         const LocalizationTable* messages = nullptr);
  // OpenFromArchive, then the handle lets go of its owner archive.
  static InstallerStatus OpenFromArchiveDetached(std::string_view name, const std::uint8_t* md5, HTARCHIVE archive,
                                                 std::uint32_t flags, HTFILE** handle);
  // The size as 32 bits; a failed query or a file of 4 GiB or more is an error and leaves *size alone.
  static InstallerStatus GetFileSize(std::uint32_t* size, HTFILE* handle, const LocalizationTable* messages = nullptr);

 private:
  const LocalizationTable* messages_ = nullptr;
  HTARCHIVE archive_ = nullptr;
  HTFILE* handle_ = nullptr;
};

// The name of the open file, whole; empty for a null handle.
std::string GetOpenFileName(HTFILE* handle);

// The archive's path for messages, in its drive form ("Z:\games\a.vda" for a host path, ToDriveForm):
// "<any>" for a null archive, "<unknown>" when it cannot be read.
std::string ArchiveDisplayName(HTARCHIVE archive);

// The error (level 3, code 108) of a file `name` the archives (`archives`, as the message names them)
// could not open with the store's error `error`: "{File%sNotInArchive%s}" when none holds it, else
// "{Error%dOpening%sInArchive%s}"; then "{ContactTechSupport} (<where>)", worded through `messages` (null:
// the process's message table).
InstallerStatus ArchiveFileOpenError(std::int32_t error, std::string_view name, std::string_view archives,
                                     const char* where, const LocalizationTable* messages = nullptr);

// Reads the whole file `name` (in `archive`, or with a null archive on disk first, then in every open
// archive) into `buffer`, whose capacity becomes the size. A file that cannot be opened leaves the
// buffer as it was; any later failure (a size of 4 GiB or more, a short read) leaves it empty. Errors are
// worded through `messages` (null: the process's message table).
InstallerStatus LoadVDAFile(std::string_view name, HTARCHIVE archive, Kestrune::String::DynamicBuffer& buffer,
                            const LocalizationTable* messages = nullptr);
InstallerStatus LoadVDAFileDefault(std::string_view name, Kestrune::String::DynamicBuffer& buffer);

}  // namespace Kestrune::Installer
