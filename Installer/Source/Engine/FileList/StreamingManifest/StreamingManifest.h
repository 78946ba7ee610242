// The installed game's own streaming manifest: the version service names, for the game's component
// record, a streaming configuration (an XML list of servers) and the name of the partial manifest; the
// manifest text names those servers and that partial manifest. Start-up and the file list's
// create_streaming_manifest element both ask BuildStreamingManifest for the text; it is built once per
// process.
//
// The service's reply and the configuration come from the network: ids and locations that would not
// read back as written (CR, LF, '=', blanks at the ends) or locations other than http(s) are left out,
// name parts other than [A-Za-z0-9._-] are refused, and a build without servers fails rather than
// leaving an empty manifest behind.
//
// Thread safety: BuildStreamingManifest and SetVersionService may be called from any thread; the build
// holds one lock, so concurrent callers wait for the same text. An operation is used by one thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/Commit/Policies.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"
#include "Installer/Source/Product/Version/Version.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

using VersionReplies = std::map<Version::ComponentRecord, std::string, Version::ComponentRecord::KeyLess>;

// The version service as manifest creation uses it.
class VersionService {
 public:
  virtual ~VersionService() = default;
  // Posts the records to the service at `address`. True when a reply arrived; *replies then holds the
  // text the reply gave each answered record.
  virtual bool PostVersionRecords(const std::string& address, const std::vector<Version::ComponentRecord>& records,
                                  VersionReplies* replies) = 0;
  // Fetches a text (the streaming configuration): true for a 2xx with a body.
  virtual bool DownloadText(const std::string& address, std::string* text) = 0;
};

// The service builds use (the caller keeps it alive); null: none, and a build fails.
void SetVersionService(VersionService* service);

// The DownloadText of the real service: a blocking text fetch with a 60000 ms wait.
bool DownloadConfigurationText(const std::string& address, std::string* text);

struct StreamingServer {
  std::string id;
  std::string url;
  bool operator==(const StreamingServer&) const = default;
};

// The servers a streaming configuration lists for `product` (inside its version element), in document
// order; entries that could not be written safely are left out. False when the XML does not parse (or
// declares an entity).
bool ParseStreamingConfiguration(std::string_view xml, std::string_view product, std::vector<StreamingServer>* servers);

// A reply text split at every ';', leading blanks of each piece skipped.
std::vector<std::string> SplitReplyText(std::string_view text);

// The manifest text, built from the service and product values of `productData`: built on the first
// call, then the same text for every later one. An error
// ("{UnableToInitializeStreaming} ...", code 100) when the service, the configuration or its servers
// are missing; nothing is kept then, so a later call tries again.
InstallerStatus BuildStreamingManifest(const InstallerProductData& productData, std::string* text);
// Forgets the built text (tests, and a process that starts over).
void ForgetStreamingManifest();

// Writes `text` into the file at `path` from its start (creating it first when `create`).
InstallerStatus WriteStringToFile(const std::string& path, const std::string& text, bool create);

// create_streaming_manifest: writes the manifest as a file of the install, below the target path.
class CreateStreamingManifest : public FileOperation, public ExpandsAttributes {
 public:
  explicit CreateStreamingManifest(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // path, optional, conflict; expanded through Symbols.
  InstallerStatus ParseAttributes(const char* const* attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

  std::string path;
  bool optional = false;
  UninstallInfo uninstall;
  ConflictResolution conflict;

 private:
  OperationContext& context_;
};

}  // namespace Kestrune::Installer
