// The maker's version service: which versions of the game's components to stream. A small XML request
// of component records goes out as an HTTP POST; the reply names a version text for some of them.
// WebVersionService is the service manifest creation uses (UseWebVersionService registers it).
//
// The reply comes from the network: it is read with a size limit, a reply that is not well-formed XML
// (or declares an entity) is a failure, and every wait is bounded by the attempt's time-out.
//
// Thread safety: the functions keep no state between calls and may run on any thread; each call
// blocks its thread for at most two attempts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/FileList/StreamingManifest/StreamingManifest.h"
#include "Installer/Source/Product/Version/Version.h"

namespace Kestrune::Installer::Version {

// Longest element of the request document; a record that would need more is refused, never cut.
inline constexpr std::size_t MaximumRequestElementBytes = 1023;
// Most reply bytes read; a longer reply fails its attempt.
inline constexpr std::size_t MaximumVersionReplyBytes = 1u << 20;
// The first attempt's time-out; a timed-out attempt is tried once more with twice as long.
inline constexpr int FirstAttemptTimeoutMilliseconds = 15000;
inline constexpr int VersionPostAttempts = 2;

// The request: <version program="P"> with one <record program="" component="" version="" /> per
// request in order, then </version>; no declaration, no white space between elements, every value
// escaped (EscapeXml). False (and `document` untouched) when an element would be longer than
// MaximumRequestElementBytes.
bool WriteVersionXml(std::string_view programCode, const std::vector<ComponentRecord>& requests, std::string* document);

// Reads a reply: each "record" element whose "program" and then "component" attributes name a request
// not answered yet enters that request in `results` with the element's last piece of text that does not
// begin with a line break. `results` is replaced only when the whole text is well-formed XML without
// entity declarations; false otherwise.
bool ParseVersionReply(std::string_view reply, const std::vector<ComponentRecord>& requests, VersionReplies* results);

// Posts the request for `programCode` to `url`, at most VersionPostAttempts times (a timed-out attempt
// doubles the next one's time-out). True when an attempt ended with a 2xx reply that is empty (results
// untouched) or reads (results replaced); false when both attempts failed, the request could not be
// written or the reply does not read.
bool PostVersionRecords(const std::string& url, std::string_view programCode,
                        const std::vector<ComponentRecord>& requests, VersionReplies* results,
                        int firstTimeoutMilliseconds = FirstAttemptTimeoutMilliseconds);

// The version service over the web client for the game's product (program code "Ryn").
class WebVersionService : public VersionService {
 public:
  explicit WebVersionService(int firstTimeoutMilliseconds = FirstAttemptTimeoutMilliseconds)
      : firstTimeout_(firstTimeoutMilliseconds) {}

  bool PostVersionRecords(const std::string& address, const std::vector<ComponentRecord>& records,
                          VersionReplies* replies) override;
  bool DownloadText(const std::string& address, std::string* text) override;

 private:
  int firstTimeout_;
};

// Makes a process-wide WebVersionService the one streaming-manifest builds use (SetVersionService).
void UseWebVersionService();

}  // namespace Kestrune::Installer::Version
