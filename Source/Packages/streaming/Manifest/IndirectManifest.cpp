/*
 * Downloads a manifest and feeds its text to the ManifestInfo that asked for it. The URL has to
 * carry a digest in its file name or use https; each reply is then checked by ValidateMD5 and
 * parsed by ReadDirectFileFromBuffer, which may load further manifests in turn. When no attempt
 * gives a valid reply, the last download result goes on the error chain.
 */
#include <string>

#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/streaming/Manifest/ManifestText.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Streaming {

namespace {

constexpr int DownloadAttempts = 2;
constexpr int FirstTimeout = 15000;

}  // namespace

bool ReadIndirectManifest(ManifestInfo& info, const char* url) {
  // Without a digest nothing vouches for the text but the connection it came over.
  if (!ManifestInfo::HasDigestInName(url) && !Manifests::StartsWithNoCase(url, "https://")) {
    Debug::PushErrorFormat(0, Debug::FacilityStorage,
                           "FileManifest::ReadIndirectFile - %s names no digest and is not https", url);
    return false;
  }
  int timeout = FirstTimeout;
  URL::DownloadResult lastResult = URL::DownloadOk;
  for (int attempt = 0; attempt < DownloadAttempts; ++attempt) {
    // A fresh callback per attempt: the reply and the received count start empty.
    System_Streaming::HttpCallback callback;
    callback.SetTimeout(timeout);
    // An attempt that does not start leaves lastResult as it was, so DownloadOk can survive the
    // loop.
    if (!URL::DownloadURL(url, &callback)) continue;
    callback.WaitForCompletion();
    lastResult = callback.GetResult();
    const std::string& reply = callback.GetReply();
    const bool valid = ManifestInfo::ValidateMD5(url, reply.data(), reply.size());
    if (!valid) {
      Debug::PushErrorFormat(0, Debug::FacilityStorage, "%s - MD5 validation failed for %s",
                             "Kestrune::Streaming::ManifestInfo::ReadIndirectFile", url);
    }
    // The parser's verdict is final: a text that arrived intact but does not parse is not fetched
    // again.
    if (lastResult == URL::DownloadOk && valid) return info.ReadDirectFileFromBuffer(reply.data(), reply.size());
    // Only a timeout earns a longer wait: 15000, then 30000.
    if (lastResult == URL::DownloadTimedOut) timeout *= 2;
  }
  // Reached when the transfer worked but the digest did not match, or when no attempt started.
  if (lastResult == URL::DownloadOk) {
    Debug::PushErrorFormat(0, Debug::FacilityStorage,
                           "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
  } else {
    Debug::PushErrorFormat(lastResult, Debug::FacilityStorage,
                           "FileManifest::ReadIndirectFile - DownloadURL failed - %s", url);
  }
  return false;
}

}  // namespace Kestrune::Streaming
