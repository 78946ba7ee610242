// XMLParser: the base of every reader of the installer's XML files (symbol tables, the file list,
// pages, uninstall descriptions). It drives expat and turns its callbacks into virtual calls that
// return InstallerStatus values. A callback's error does not stop the parse: every later element is
// still delivered, and a load returns the worst status of the whole document (worst-wins merging).
// A warning or error of a callback gets its place added to its message, so the author of the file
// can find it: " (line 12 of \"InstallCD\InstallerFileList\InstallerFileList.xml\", element <repack>)".
//
// XML comes from data files and is not trusted: entity declarations are refused (a document that
// declares one fails to load), so no entity can expand beyond the file, and input is read in chunks
// of at most ChunkSize bytes.
//
// A parser object is used by one thread for one load at a time; it may load several files in turn,
// its running status carrying over from one load to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"

struct XML_ParserStruct;

namespace Kestrune::Installer {

class SymbolTable;

// An open file as the parser reads it: its size, then consecutive reads from its start.
class XMLInput {
 public:
  virtual ~XMLInput() = default;
  // The size in bytes; all ones when it cannot be had.
  virtual std::uint64_t GetSize() = 0;
  // Reads exactly `count` bytes at the current position; false when that failed.
  virtual bool Read(void* buffer, std::uint32_t count) = 0;
};

// Bytes already in memory (a reply received over the network, a file read whole); they must outlive
// the input.
class MemoryXMLInput : public XMLInput {
 public:
  MemoryXMLInput(const void* bytes, std::size_t size) : bytes_(static_cast<const unsigned char*>(bytes)), size_(size) {}
  std::uint64_t GetSize() override { return size_; }
  bool Read(void* buffer, std::uint32_t count) override;

 private:
  const unsigned char* bytes_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// A file open through the archive store (an archive entry, or a loose file the store reads from disk);
// the handle stays the caller's.
class ArchiveFileXMLInput : public XMLInput {
 public:
  explicit ArchiveFileXMLInput(HTFILE* file) : file_(file) {}
  std::uint64_t GetSize() override { return TFileGetFileSize(file_); }
  bool Read(void* buffer, std::uint32_t count) override;

 private:
  HTFILE* file_;
};

class XMLParser {
 public:
  // Largest piece of a file handed to expat at once.
  static constexpr std::uint32_t ChunkSize = 0x20000;

  XMLParser();
  virtual ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Parses the input; `name` serves only for messages. BeginParse runs first, EndParse after the last
  // chunk parsed without an expat error. Returns a copy of the running status, or, without changing
  // it, one of these errors (level 3, code 109, made by FormatLocalized):
  //   "{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)" when the size is not available,
  //   "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)" on a read failure,
  //   "Expat: %s at line %u of \"%s\"%s. {ContactTechSupport} (XMLParser::InternalLoad)" on an XML error,
  // with the name's slashes turned into backslashes; a tag left open adds where it was opened
  // (" (the element <page> opened at line 3 is not closed)").
  InstallerStatus InternalLoad(XMLInput& input, const char* name);

  // Opens the disk file at `path` and parses it. The open's status is assigned to the running status
  // (level and message; the first code stays), so a file that failed to open before does not keep
  // this one from loading; an open failure is the error (level 3, code 108)
  // "{Error%dOpening%s} {ContactTechSupport} (XMLParser::LoadXMLFromDisk)" with the file layer's last
  // error code and the path, and nothing is parsed. Messages name the file `shownName` when it is given
  // (where an unpacked copy came from), else the path.
  InstallerStatus LoadXMLFromDisk(const char* path, const char* shownName = nullptr);

  // Opens `name` through the archive store, in `archive` or, when it is null, in every open archive
  // in search order, and parses it as LoadXMLFromDisk does. An open failure is the error (level 3,
  // code 108) "{Error%dOpening%s} {ContactTechSupport} (XMLParser::LoadXMLFromArchive)" with the
  // store's last error code and the name.
  InstallerStatus LoadXMLFromArchive(HTARCHIVE archive, const char* name);

  // Loads an installer data file: `name` is looked for under the InstallCD roots of `archive` that the
  // product definitions `productDefs` name (LocateInstallCDFile); when it is not there an optional file ends the load with ok and nothing
  // parsed, any other is opened under its own name. With `testUI` (the test UI is on), a file of the
  // resolved name beside the installer executable is read instead of the archive. The open
  // (VDAFile::OpenByName) is assigned to the running status as in LoadXMLFromDisk; the parse's result
  // is merged into it and the running status returned.
  // Defined with the data locator (Installer/Source/Engine/InstallerData, library KestruneInstallerData),
  // whose lookups and start-up values it needs; callers link that library.
  InstallerStatus LoadXML(const SymbolTable& productDefs, HTARCHIVE archive, const char* name, bool optional,
                          bool testUI);

  const InstallerStatus& GetStatus() const { return status_; }

 protected:
  // The line of the document expat is at (from 1); meaningful inside the callbacks.
  std::uint32_t GetCurrentLine() const;

  // The five callbacks; each result is merged into the running status.
  // Called once before the first byte is parsed.
  virtual InstallerStatus BeginParse() = 0;
  // `attributes` is expat's null-terminated array of alternating names and values.
  virtual InstallerStatus StartElement(const char* name, const char* const* attributes) = 0;
  // The text is not terminated.
  virtual InstallerStatus CharacterData(const char* text, int length) = 0;
  virtual InstallerStatus EndElement(const char* name) = 0;
  // Called once after the last chunk parsed without an expat error.
  virtual InstallerStatus EndParse() = 0;

 private:
  // expat's handlers, which call the callbacks above.
  struct ExpatHandlers;
  friend struct ExpatHandlers;

  // Resets expat and installs the handlers; false when expat cannot be used.
  bool Prepare();
  // The status with " (line N of \"<document>\", element <name>)" added to its message when it is a
  // warning or an error (without the element part for character data).
  InstallerStatus WithPlace(const InstallerStatus& status, const char* element) const;
  // The error of a failed expat call.
  InstallerStatus ExpatError(const char* name) const;
  // Assigns the open's outcome to the running status and, unless that is an error, parses the input.
  InstallerStatus LoadOpened(XMLInput& input, bool opened, std::int32_t openError, const char* name,
                             const char* method);

  XML_ParserStruct* expat_;  // null when it could not be created
  InstallerStatus status_;
  std::string documentName_;  // of the current load, for the places of its problems
  std::vector<std::pair<std::string, std::uint32_t>> openElements_;  // name and line, outermost first
  bool entityRefused_ = false;                                       // the current load met an entity declaration
};

}  // namespace Kestrune::Installer
