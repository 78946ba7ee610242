/*
 * Feeds XML documents through expat and gathers the outcome in one InstallerStatus. Both load
 * methods wrap their source as an XMLInput and pass it to LoadOpened, which ends on an open error
 * and otherwise runs InternalLoad. That resets expat, calls BeginParse, reads the input chunk by
 * chunk while ExpatHandlers forward events to the parser's virtual-style hooks, and ends with
 * EndParse. A hook's error is merged into status_ and parsing goes on, whereas a read error or an
 * expat error ends the load.
 */
#include "Installer/Source/Foundation/XML/XMLParser.h"

#include <expat.h>

#include <cstring>
#include <string>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer {

namespace {

// All bits set is -1 as a signed number, so the sign test in InternalLoad catches it.
constexpr std::uint64_t SizeNotAvailable = ~std::uint64_t{0};

// A disk file read through the core file API.
class DiskXMLInput : public XMLInput {
 public:
  DiskXMLInput() = default;
  ~DiskXMLInput() override {
    if (file_ != nullptr) Kestrune::Debug::IgnoreFailure(Kestrune::File::Close(file_), "the file was only read");
  }
  DiskXMLInput(const DiskXMLInput&) = delete;
  DiskXMLInput& operator=(const DiskXMLInput&) = delete;

  bool Open(const char* path) {
    return Kestrune::File::OpenPath(
        path, Kestrune::File::OpenRead | Kestrune::File::OpenShareRead | Kestrune::File::OpenExisting, &file_);
  }

  std::uint64_t GetSize() override {
    Kestrune::File::FileInfo info{};
    return Kestrune::File::GetFileInfo(file_, &info) ? info.size : SizeNotAvailable;
  }

  bool Read(void* buffer, std::uint32_t count) override { return Kestrune::File::ReadExact(file_, buffer, count); }

 private:
  Kestrune::File::FileHandle file_ = nullptr;
};

}  // namespace

bool ArchiveFileXMLInput::Read(void* buffer, std::uint32_t count) {
  std::uint32_t read = 0;
  // A short read counts as a failure, since InternalLoad hands expat the full count it asked for.
  return TFileReadFile(file_, buffer, count, &read) && read == count;
}

bool MemoryXMLInput::Read(void* buffer, std::uint32_t count) {
  // Subtracting cannot wrap, because position_ only advances after this test and so never passes
  // size_; adding count to position_ could. A refused read copies nothing and leaves the position
  // where it was.
  if (count > size_ - position_) return false;
  std::memcpy(buffer, bytes_ + position_, count);
  position_ += count;
  return true;
}

// Static functions, because expat calls plain function pointers; userData is the parser that
// Prepare registered.
struct XMLParser::ExpatHandlers {
  static void StartElement(void* userData, const XML_Char* name, const XML_Char** attributes) {
    auto* parser = static_cast<XMLParser*>(userData);
    // Recorded before the hook runs, so the element is on the stack even when the hook returns an
    // error, and the stack follows the document alone.
    parser->openElements_.emplace_back(name, parser->GetCurrentLine());
    parser->status_.MergeWorse(parser->WithPlace(parser->StartElement(name, attributes), name));
  }

  static void EndElement(void* userData, const XML_Char* name) {
    auto* parser = static_cast<XMLParser*>(userData);
    if (!parser->openElements_.empty()) parser->openElements_.pop_back();
    parser->status_.MergeWorse(parser->WithPlace(parser->EndElement(name), name));
  }

  static void CharacterData(void* userData, const XML_Char* text, int length) {
    auto* parser = static_cast<XMLParser*>(userData);
    parser->status_.MergeWorse(parser->WithPlace(parser->CharacterData(text, length), nullptr));
  }

  // Entities are what lets a small document expand without bound, and no installer file needs them:
  // the first declaration stops the parse.
  static void EntityDeclaration(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* parser = static_cast<XMLParser*>(userData);
    // Stopping makes the parse call fail with expat's generic abort error, so this flag is what
    // lets ExpatError give the real reason.
    parser->entityRefused_ = true;
    XML_StopParser(parser->expat_, XML_FALSE);
  }
};

XMLParser::XMLParser() : expat_(XML_ParserCreate(nullptr)) {}

XMLParser::~XMLParser() {
  if (expat_ != nullptr) XML_ParserFree(expat_);
}

std::uint32_t XMLParser::GetCurrentLine() const {
  return expat_ == nullptr ? 0 : static_cast<std::uint32_t>(XML_GetCurrentLineNumber(expat_));
}

InstallerStatus XMLParser::WithPlace(const InstallerStatus& status, const char* element) const {
  if (status.GetLevel() < StatusWarning || status.GetLevel() > StatusError) return status;
  std::string place = FormatString(" (line %u of \"%s\"", GetCurrentLine(), ToShownPath(documentName_));
  if (element != nullptr) place += FormatString(", element <%s>", element);
  // Before a closing line end, so the message still ends its line.
  std::string message = status.GetMessage();
  const std::size_t end = message.size() - (!message.empty() && message.back() == '\n' ? 1 : 0);
  message.insert(end, place + ")");
  return InstallerStatus(status.GetLevel(), message, status.GetDetail());
}

// Must run before each document: XML_ParserReset clears the user data and the handlers, so all of
// them are set again after it. It does not touch status_.
bool XMLParser::Prepare() {
  entityRefused_ = false;
  openElements_.clear();
  if (expat_ == nullptr || XML_ParserReset(expat_, nullptr) == XML_FALSE) return false;
  XML_SetUserData(expat_, this);
  XML_SetElementHandler(expat_, ExpatHandlers::StartElement, ExpatHandlers::EndElement);
  XML_SetCharacterDataHandler(expat_, ExpatHandlers::CharacterData);
  XML_SetEntityDeclHandler(expat_, ExpatHandlers::EntityDeclaration);
  return true;
}

InstallerStatus XMLParser::ExpatError(const char* name) const {
  const char* reason = "entity declarations are not accepted";
  unsigned line = 0;
  std::string unclosed;
  if (expat_ == nullptr) {
    reason = XML_ErrorString(XML_ERROR_NO_MEMORY);
  } else {
    const XML_Error error = XML_GetErrorCode(expat_);
    if (!entityRefused_) reason = XML_ErrorString(error);
    line = static_cast<unsigned>(XML_GetCurrentLineNumber(expat_));
    // Where the parser notices a tag left open is often far from it: the tag's own line is told too.
    const bool leftOpen = error == XML_ERROR_TAG_MISMATCH || error == XML_ERROR_NO_ELEMENTS;
    // For <a><b></a> expat reports the mismatch before the end handler runs, so the top of the
    // stack is still <b> with its line. An empty document also gives XML_ERROR_NO_ELEMENTS, but
    // then the stack is empty and nothing is added.
    if (!entityRefused_ && leftOpen && !openElements_.empty()) {
      unclosed = FormatString(" (the element <%s> opened at line %u is not closed)", openElements_.back().first,
                              openElements_.back().second);
    }
  }
  return ErrorStatus(FormatLocalized("Expat: %s at line %u of \"%s\"%s. {ContactTechSupport} (XMLParser::InternalLoad)",
                                     reason, line, ToShownPath(name), unclosed));
}

InstallerStatus XMLParser::InternalLoad(XMLInput& input, const char* name) {
  const std::uint64_t size = input.GetSize();
  // Catches SizeNotAvailable as well as any size too large for a signed 64-bit number.
  if (static_cast<std::int64_t>(size) < 0) {
    return ErrorStatus(FormatLocalized("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0, ToShownPath(name)));
  }
  if (!Prepare()) return ExpatError(name);
  // Set before BeginParse and the first chunk, because WithPlace reads it while the hooks run.
  documentName_ = name != nullptr ? name : "";
  status_.MergeWorse(BeginParse());
  for (std::uint64_t offset = 0;; offset += ChunkSize) {
    const std::uint64_t remaining = size - offset;
    // A size of exactly two chunks takes two turns: on the second, remaining equals ChunkSize and
    // is already final. A chunk of 0 therefore occurs only for an empty input.
    const bool final = remaining <= ChunkSize;
    const std::uint32_t chunk = final ? static_cast<std::uint32_t>(remaining) : ChunkSize;
    XML_Status parsed = XML_STATUS_OK;
    if (chunk == 0) {
      // An empty file has no buffer to fill: expat is told the end at once.
      parsed = XML_Parse(expat_, "", 0, XML_TRUE);
    } else {
      // Reading straight into expat's own buffer saves a copy; each buffer must be requested anew
      // before XML_ParseBuffer.
      void* buffer = XML_GetBuffer(expat_, static_cast<int>(chunk));
      if (buffer == nullptr) return ExpatError(name);
      if (!input.Read(buffer, chunk)) {
        return ErrorStatus(
            FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)", 0,
                            ToShownPath(name), GetVolumeOfPath(name)));
      }
      parsed = XML_ParseBuffer(expat_, static_cast<int>(chunk), final ? XML_TRUE : XML_FALSE);
    }
    if (parsed == XML_STATUS_ERROR) return ExpatError(name);
    if (final) break;
  }
  // Reached only when the whole document was well-formed, so EndParse never sees one that expat
  // rejected.
  status_.MergeWorse(EndParse());
  return status_;
}

InstallerStatus XMLParser::LoadOpened(XMLInput& input, bool opened, std::int32_t openError, const char* name,
                                      const char* method) {
  InstallerStatus open;
  if (!opened) {
    // The method name becomes part of the format itself, so it must hold no percent sign or brace.
    const std::string format = std::string("{Error%dOpening%s} {ContactTechSupport} (XMLParser::") + method + ")";
    open = ErrorStatusWithDetail(FormatLocalized(format.c_str(), openError, ToShownPath(name)),
                                 StatusDetail(StatusCodeFileNotOpened, ""));
  }
  status_.Merge(open);
  if (status_.GetLevel() >= StatusError) return status_;
  return InternalLoad(input, name);
}

InstallerStatus XMLParser::LoadXMLFromDisk(const char* path, const char* shownName) {
  DiskXMLInput input;
  const bool opened = input.Open(path);
  // The error code is read right after Open, before other calls can replace it, and LoadOpened
  // uses it only when opening failed. Messages show shownName if there is one, while the file is
  // opened by path.
  return LoadOpened(input, opened, Kestrune::Debug::GetLastErrorCode(), shownName != nullptr ? shownName : path,
                    "LoadXMLFromDisk");
}

InstallerStatus XMLParser::LoadXMLFromArchive(HTARCHIVE archive, const char* name) {
  HTFILE* file = nullptr;
  const bool opened = TFileOpenFile(archive, name, 0, &file) != 0;
  ArchiveFileXMLInput input(file);
  // The status is kept in a local so that the file can be closed after the load; input only wraps
  // the handle, so the close is done here.
  InstallerStatus status = LoadOpened(input, opened, TFileGetLastError(), name, "LoadXMLFromArchive");
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  return status;
}

}  // namespace Kestrune::Installer
