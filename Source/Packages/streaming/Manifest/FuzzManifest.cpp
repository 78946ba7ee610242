// The manifest reader on arbitrary text, with every included manifest read from the same text (so
// nesting and self-inclusion are exercised without any file or network), then the calls the storage
// makes on what was read.
#include <string>

#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/System/File/CanonicalPath.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Kestrune::Streaming::ManifestInfo info;
  info.SetClock([] { return Kestrune::Time::Timestamp{0}; });
  info.SetManifestReader([&text](Kestrune::Streaming::ManifestInfo& into, const char*, bool) {
    return into.ReadDirectFileFromBuffer(text.data(), text.size());
  });
  info.ReadDirectFileFromBuffer(text.data(), text.size());
  info.Finalize();
  for (const auto& file : info.ListFiles()) {
    const std::string canonical = Kestrune::File::GetCanonicalPath(file.localPath.c_str());
    const std::string url = info.GetFileURL(canonical);
    info.GetTransport(canonical);
    info.GetMaxRetry(canonical, url);
    info.DeactivateServers(canonical, url);
  }
  info.PickServer({});
  return 0;
}
