/*
 * Builds the text of a streaming manifest from a version service's reply and writes it into a file
 * of the install. The reply gives the address of an XML configuration and two parts of a file
 * name; the configuration gives the servers, and these values are checked before they enter the
 * text. One finished text is shared by the whole process under a mutex and reused until
 * ForgetStreamingManifest drops it, while a failed build is not kept. SetVersionService must have
 * supplied a service before the first build. The operation registers its path in ConflictCheck and
 * fills the file in Execute.
 */
#include "Installer/Source/Engine/FileList/StreamingManifest/StreamingManifest.h"

#include <expat.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

constexpr char ProductCode[] = "Ryn";
// One minute, handed to the fetcher of the configuration text.
constexpr std::uint32_t ConfigurationWaitMilliseconds = 60000;

// Held during a whole build, downloads included, so a second caller waits and then gets the
// finished text. It is not recursive: a service that called SetVersionService or
// ForgetStreamingManifest from within a build on the same thread would lock it twice.
std::mutex buildMutex;
// Borrowed and not deleted here, so the service must live until it is replaced or set to null.
VersionService* versionService = nullptr;  // guarded by buildMutex
// Set only by a successful build. The text is not tied to the product data it came from, so
// changed data take effect only after ForgetStreamingManifest.
std::optional<std::string> builtManifest;  // guarded by buildMutex

// Each failed step of a build returns this same status, so the caller cannot tell from it which
// step failed.
InstallerStatus UnableToInitializeStreaming() {
  return InstallerStatus(
      StatusError,
      FormatLocalized("{UnableToInitializeStreaming} {ContactTechSupport} (CreateStreamingManifest::Execute)"),
      StatusDetail(StatusCodeNone, nullptr));
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// A value the manifest reader gets back exactly as written: one line, no '=', no blanks at the ends.
bool ReadsBackAsWritten(std::string_view value) {
  if (value.empty() || value.find_first_of("\r\n=") != std::string_view::npos) return false;
  constexpr std::string_view Blanks = " \t";
  return Blanks.find(value.front()) == std::string_view::npos && Blanks.find(value.back()) == std::string_view::npos;
}

bool IsSafeServer(const StreamingServer& server) {
  return ReadsBackAsWritten(server.id) && ReadsBackAsWritten(server.url) &&
         (StartsWithNoCase(server.url, "http://") || StartsWithNoCase(server.url, "https://"));
}

// A part of the partial manifest's file name.
bool IsNamePart(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    // Separators such as '/' and '\' are not in the set, so a part cannot lead into another
    // folder. The written-out ranges do not depend on the locale, as isalnum would.
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// State shared by the expat callbacks. They are static because expat takes plain function
// pointers, and each gets the reader back through the user pointer. The product text, the server
// list and the parser are borrowed and must outlive the parse.
struct ConfigurationReader {
  std::string_view product;
  std::vector<StreamingServer>* servers;
  XML_Parser parser;
  bool inProduct = false;
  bool entityRefused = false;

  static const char* Attribute(const XML_Char** attributes, std::string_view name) {
    // Expat passes names and values in turn and ends the array with a null pointer, hence the step
    // of two.
    for (; attributes[0] != nullptr; attributes += 2) {
      if (name == attributes[0]) return attributes[1];
    }
    return nullptr;
  }

  static void Start(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto* reader = static_cast<ConfigurationReader*>(user);
    const std::string_view element(name);
    if (element == "version") {
      const char* product = Attribute(attributes, "product");
      // Decided anew at each version element, so servers count only inside the version of the
      // wanted product. A version without a product attribute switches collecting off.
      reader->inProduct = product != nullptr && reader->product == product;
    } else if (element == "server" && reader->inProduct) {
      const char* url = Attribute(attributes, "url");
      const char* id = Attribute(attributes, "id");
      // An incomplete server is passed over and does not fail the parse. The list can therefore
      // end up empty after a successful parse, which BuildFromService treats as an error.
      if (url == nullptr || id == nullptr || *url == '\0' || *id == '\0') return;
      StreamingServer server{id, url};
      if (IsSafeServer(server)) reader->servers->push_back(std::move(server));
    }
  }
  static void End(void* user, const XML_Char* name) {
    if (std::string_view(name) == "version") static_cast<ConfigurationReader*>(user)->inProduct = false;
  }
  static void EntityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* reader = static_cast<ConfigurationReader*>(user);
    reader->entityRefused = true;
    // Nested entities can make a short document expand enormously, so the parse ends at the first
    // declaration. XML_FALSE means that it cannot be resumed.
    XML_StopParser(reader->parser, XML_FALSE);
  }
};

// The text of a build from the service's reply; an error when any of it is missing or unsafe.
InstallerStatus BuildFromService(VersionService& service, const InstallerProductData& productData, std::string* text) {
  const std::string locale = productData.Expand("{ProductLocaleCode}");
  const std::string address = productData.Expand("{LDAP}");
  // Products that define no LDAPVersionCode ask with version 1.
  const std::string serviceVersion = productData.Has("LDAPVersionCode") ? productData.Expand("{LDAPVersionCode}") : "1";

  const Version::ComponentRecord game(Version::FourCharCode::FromString(ProductCode),
                                      Version::FourCharCode::FromString(locale), "", serviceVersion);
  // Two records are sent, but only the reply to the first is read below. That reply is looked up
  // with the same record that was sent.
  const std::vector<Version::ComponentRecord> records{
      game, Version::ComponentRecord(Version::FourCharCode::FromString("Vdrk"),
                                     Version::FourCharCode::FromString("Win"), "", serviceVersion)};
  VersionReplies replies;
  if (!service.PostVersionRecords(address, records, &replies)) return UnableToInitializeStreaming();

  auto reply = replies.find(game);
  if (reply == replies.end()) return UnableToInitializeStreaming();
  const std::vector<std::string> pieces = SplitReplyText(reply->second);
  // Four pieces are needed because index 3 is read. Piece 0 is the configuration's address, pieces
  // 2 and 3 go into the file name, and piece 1 is not used.
  if (pieces.size() <= 3 || !IsNamePart(pieces[2]) || !IsNamePart(pieces[3])) return UnableToInitializeStreaming();

  std::string configuration;
  std::vector<StreamingServer> servers;
  // The order counts: the parser needs the downloaded text, and the list is filled only by the
  // parser. The first failure skips the rest.
  if (!service.DownloadText(pieces[0], &configuration) ||
      !ParseStreamingConfiguration(configuration, ProductCode, &servers) || servers.empty()) {
    return UnableToInitializeStreaming();
  }

  std::string manifest = "version=2\r\n";
  for (const StreamingServer& server : servers) {
    // Each server takes two lines, its id and then a location line indented by a tab.
    manifest += FormatString("server=%s\r\n\tlocation=%s\r\n", server.id.c_str(), server.url.c_str());
  }
  // The pieces change places here: with "100" as piece 2 and "Win" as piece 3 the name is
  // ryn-Win-100.mfil. This last line gets no line end.
  manifest += "manifest_partial=ryn-" + pieces[3] + "-" + pieces[2] + ".mfil";
  *text = std::move(manifest);
  return InstallerStatus();
}

const AttributeParser<CreateStreamingManifest>& ManifestAttributes() {
  using Op = CreateStreamingManifest;
  static const NoDestructor<AttributeParser<Op>> table({
      {"path", [](Op& o, const char* v) { return o.StoreExpanded(o.path, v); }},
      {"optional", [](Op& o, const char* v) { return o.StoreExpandedFlag(o.optional, v); }},
      {"conflict", [](Op& o, const char* v) { return o.conflict.Parse(o.Expanded(v)); }},
  });
  return *table;
}

}  // namespace

void SetVersionService(VersionService* service) {
  // Waits for a running build, so the service is not exchanged while it is in use.
  std::lock_guard lock(buildMutex);
  versionService = service;
}

bool DownloadConfigurationText(const std::string& address, std::string* text) {
  Rimel::TextFetcher fetcher(address, nullptr, ConfigurationWaitMilliseconds);
  if (!URL::DownloadURL(address.c_str(), &fetcher)) return false;
  // The fetcher lives in this stack frame, so the transfer must be over before the function
  // returns.
  fetcher.WaitForCompletion();
  // A finished transfer is not enough: the page sent with a 404 also arrives as text and would be
  // taken for the configuration. Only a status from 200 to 299 with a reply that is not empty
  // counts.
  const int status = fetcher.GetStatusCode();
  if (fetcher.GetResult() != URL::DownloadOk || status < 200 || status > 299 || fetcher.GetReply().empty())
    return false;
  *text = fetcher.GetReply();
  return true;
}

bool ParseStreamingConfiguration(std::string_view xml, std::string_view product,
                                 std::vector<StreamingServer>* servers) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  ConfigurationReader reader{product, servers, parser};
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(parser, ConfigurationReader::Start, ConfigurationReader::End);
  XML_SetEntityDeclHandler(parser, ConfigurationReader::EntityDeclaration);
  bool parsed = true;
  // expat takes an int length; a configuration of 2 GiB is no configuration.
  if (xml.size() > static_cast<std::size_t>(INT32_MAX)) {
    parsed = false;
  } else {
    // XML_TRUE marks this as the last piece of input, so a document that is cut off is reported as
    // an error.
    parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  }
  XML_ParserFree(parser);
  // Servers read before an error stay in the caller's list, so the list may be used only when this
  // returns true.
  return parsed && !reader.entityRefused;
}

// The pieces are found by position, so empty ones are kept: "a; b;" gives "a", "b" and "", and an
// empty text gives one empty piece. Blanks are removed only at the front of a piece.
std::vector<std::string> SplitReplyText(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(';', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t first = piece.find_first_not_of(" \t");
    pieces.emplace_back(first == std::string_view::npos ? std::string_view() : piece.substr(first));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

InstallerStatus BuildStreamingManifest(const InstallerProductData& productData, std::string* text) {
  std::lock_guard lock(buildMutex);
  // Checked before the service, so a text already built is still handed out when no service is
  // set.
  if (builtManifest) {
    *text = *builtManifest;
    return InstallerStatus();
  }
  if (versionService == nullptr) return UnableToInitializeStreaming();
  std::string built;
  InstallerStatus status = BuildFromService(*versionService, productData, &built);
  if (status.IsError()) return status;
  // The copy for later calls must be made before the text is moved out to the caller. After a
  // failure neither is touched, so the next call tries again.
  builtManifest = built;
  *text = std::move(built);
  return status;
}

void ForgetStreamingManifest() {
  std::lock_guard lock(buildMutex);
  // The service stays set, so the next request can build the text again.
  builtManifest.reset();
}

InstallerStatus WriteStringToFile(const std::string& path, const std::string& text, bool create) {
  InstallerFile file;
  InstallerStatus status;
  // Creating only makes the file, which is then closed and opened again, so both ways share the
  // same writing steps. Without create the file must already exist. After the first error the
  // remaining steps are skipped.
  if (create) {
    status.MergeWorse(file.Create(path));
    if (!status.IsError()) status.MergeWorse(file.Close());
  }
  if (!status.IsError()) status.MergeWorse(file.Open(path));
  if (!status.IsError()) status.MergeWorse(file.Overwrite(static_cast<std::uint32_t>(text.size()), text.data()));
  if (!status.IsError()) status.MergeWorse(file.Close());
  return status;
}

InstallerStatus CreateStreamingManifest::ParseAttributes(const char* const* attributes) {
  return ManifestAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus CreateStreamingManifest::Validate() {
  if (path.empty()) {
    return InstallerStatus(StatusError,
                           FormatLocalized("Streaming manifest path for \"%s\" not specified. {ContactTechSupport} "
                                           "(CreateStreamingManifest::Validate)",
                                           path),
                           StatusDetail(StatusCodeGeneralError, nullptr));
  }
  const InstallerStatus inside = ValidateOperationPath(path, "CreateStreamingManifest::Validate");
  if (inside.IsError()) return inside;
  // The build takes the service's address from this value. Asking now makes its absence an error
  // in validation, before Execute needs it.
  if (!context_.Objects().productData.Has("LDAP")) return UnableToInitializeStreaming();
  return uninstall.ValidateForFile();
}

InstallerStatus CreateStreamingManifest::CalculateDiskSpaceAndInstallDuration() {
  // Fixed estimates, because the text and its length are not known before the service has replied.
  weight_ = 32768.0f;
  requiredBytes_ = 2048;
  return InstallerStatus();
}

InstallerStatus CreateStreamingManifest::ConflictCheck() {
  InstallerStatus result = context_.GetConflictManager().AddFileOrWarn(
      context_.GetPass(), context_.GetTargetPath() + path, uninstall, conflict, optional);
  // For an optional manifest neither a warning nor an error from the registration is passed on.
  if (optional && result.GetLevel() >= StatusWarning) result = InstallerStatus();
  return result;
}

InstallerStatus CreateStreamingManifest::Execute() {
  // The file is written at the path it has during this pass, which the conflict manager derives
  // from its final path.
  const std::string writePath =
      context_.GetConflictManager().GetPathInPass(context_.GetPass(), context_.GetTargetPath() + path);
  const OperationObjects& objects = context_.Objects();
  std::string text;
  InstallerStatus status = BuildStreamingManifest(objects.productData, &text);
  if (status.IsError()) return status;
  // With create set to false, the file must already be at this path.
  status.MergeWorse(WriteStringToFile(writePath, text, false));
  if (!status.IsError()) {
    constexpr std::uint64_t Block = 4096;
    // Counts whole blocks of 4096 bytes: a text of 1 or 4096 bytes adds 4096, and one of 4097 adds
    // 8192.
    objects.state.Counters().AddBytes((text.size() + Block - 1) / Block * Block);
  }
  return status;
}

}  // namespace Kestrune::Installer
