#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"

#include <mutex>
#include <string>

#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/streaming/Manifest/ManifestText.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/streaming/StorageService/StorageRegistry.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingFileLayer.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/CanonicalPath.h"
#include "Source/System/File/File.h"

namespace Kestrune::Streaming {
namespace {

// Start-up and shutdown. Never held while the stack changes: the stack's shutdown shuts streaming down
// under the stack's own lock.
std::mutex switchLock;
std::mutex pushLock;
bool layerPushed = false;  // guarded by pushLock

bool IsDownload(const char* location) {
  return Manifests::StartsWithNoCase(location, "http://") || Manifests::StartsWithNoCase(location, "https://");
}

// The folder the manifest's relative keys are resolved against; empty when there is none.
std::string BaseFolderFor(const char* manifest, const char* dataFolder) {
  const bool hasDataFolder = dataFolder != nullptr && dataFolder[0] != '\0';
  if (hasDataFolder && File::IsDirectory(dataFolder)) return File::MakeAbsolutePathString(dataFolder);
  if (manifest != nullptr && !IsDownload(manifest)) {
    std::string absolute = File::MakeAbsolutePathString(manifest);
    const std::size_t separator = absolute.find_last_of("/\\");
    if (separator != std::string::npos) return absolute.substr(0, separator);
  }
  return hasDataFolder ? File::MakeAbsolutePathString(dataFolder) : std::string();
}

}  // namespace

bool PushStreamingFileLayer() {
  std::lock_guard<std::mutex> guard(pushLock);
  if (!layerPushed) {
    File::RegisterStreamingLayer(&StreamingFileLayer);
    layerPushed = File::PushStreamingLayer();
  }
  return layerPushed;
}

bool InitializeStreaming(const char* manifest, const char* dataFolder) {
  if (!PushStreamingFileLayer()) {
    return Debug::Fail(Debug::ErrorFailed, Debug::FacilityStorage, "InitializeStreaming - no streaming layer");
  }
  std::lock_guard<std::mutex> guard(switchLock);
  if (IsStreamingEnabled()) return true;
  const std::string base = BaseFolderFor(manifest, dataFolder);
  if (base.empty()) {
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage,
                       "InitializeStreaming - no folder to resolve the manifest's files against");
  }
  ManifestInfo& info = ManifestInfo::Instance();
  info.SetBaseFolder(base);
  if (manifest == nullptr || !info.Load(manifest) || !info.Finalize()) {
    ManifestInfo::Destroy();
    return Debug::Fail(Debug::ErrorFailed, Debug::FacilityStorage, "InitializeStreaming - Could not load manifest");
  }
  StorageRegistry& registry = StorageRegistry::Instance();
  if (!registry.Start()) {
    ManifestInfo::Destroy();
    return Debug::Fail(Debug::ErrorFailed, Debug::FacilityStorage, "InitializeStreaming - storage did not start");
  }
  Kestrune::Debug::IgnoreFailure(TFileSetStreamingInitialized(), "setting the switch cannot fail");
  // The one switch: from here on every thread's file operations see the streamed files.
  SetStreamingStorage(&registry);
  return true;
}

void ShutdownStreaming() {
  std::lock_guard<std::mutex> guard(switchLock);
  if (!IsStreamingEnabled()) return;
  StorageRegistry& registry = StorageRegistry::Instance();
  // Readers first: while streaming is on, a missing range is never taken for present. Their fetches
  // are cancelled, so they end soon.
  registry.StopFetches();
  WaitForStreamedTransfers(ShutdownTransferWait);
  SetStreamingStorage(nullptr);
  registry.Stop();
  ManifestInfo::Destroy();
}

}  // namespace Kestrune::Streaming
