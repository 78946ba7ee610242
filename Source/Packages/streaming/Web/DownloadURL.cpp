#include "Source/Packages/streaming/Web/DownloadURL.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <memory>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Source/Packages/streaming/Web/CurlLibrary.h"
#include "Source/System/Debug/ErrorCodes.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::URL {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's calls; only reached once DownloadURL has found the library open.
const CurlLibrary& Curl() { return *OpenCurlLibrary(); }

// How often the client thread looks at cancel flags and idle times when nothing else wakes it.
constexpr long PollIntervalMilliseconds = 20;
// How long a client without transfers sleeps: a request handed over or a shutdown wakes it at once.
constexpr long IdlePollMilliseconds = 1000;
constexpr int DefaultTimeoutMilliseconds = 60000;
constexpr long ReceiveBufferBytes = 256 * 1024;
constexpr char UserAgent[] = "Kestrune Web Client";

// One started request, owned by the client from DownloadURL's hand-over to its completion.
struct Transfer {
  DownloadCallback* callback = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string postData;
  bool isPost = false;
  bool hasRange = false;
  std::int64_t rangeFirst = -1;
  std::int64_t rangeLast = -1;
  std::chrono::milliseconds timeout{DefaultTimeoutMilliseconds};
  Clock::time_point lastActivity;
  curl_off_t lastUploaded = 0;
  bool receivingNotified = false;
  bool responseStarted = false;
  // Set once the outcome is known before libcurl ends the transfer (an HTTP error status, a refused
  // range, OnData's false, a cancel); it wins over libcurl's own code.
  std::optional<DownloadResult> decided;
  // Headers of the latest response block (a followed redirect starts a new one).
  std::string lastModified;
  std::string contentRange;
  std::uint64_t bodyAllowed = 0;  // for a range: the bytes its Content-Range announced
  std::uint64_t bodyDelivered = 0;

  ~Transfer() {
    if (easy != nullptr) Curl().easy_cleanup(easy);
    Curl().slist_free_all(headers);
  }
};

struct WebClient {
  std::mutex lock;                  // guards incoming and stopping
  std::vector<Transfer*> incoming;  // handed over, not yet added to the multi handle
  bool stopping = false;
  CURLM* multi = nullptr;
  Thread::ThreadRecord* thread = nullptr;
  std::vector<Transfer*> active;  // client thread only
};

// The process's clients, each created by the first request after start-up or shutdown that goes to it.
// Never destroyed at exit: their threads may still be using them.
std::mutex& ClientLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// Responses to requests made on different threads are read on different client threads, so that
// transfers running at once (a reader's fetches ahead, several readers) take more than one core. A
// thread's requests all go to one client, whose kept connections they reuse.
constexpr std::size_t ClientCount = 4;
std::array<WebClient*, ClientCount> currentClients{};  // guarded by ClientLock
std::atomic<std::size_t> threadsSeen{0};
// The client a thread's requests go to, picked at the thread's first request.
std::size_t ClientOfThread() {
  thread_local std::size_t client = ClientCount;
  if (client == ClientCount) client = threadsSeen.fetch_add(1) % ClientCount;
  return client;
}
// The file of the authorities a transfer trusts; empty for the system's. Guarded by ClientLock.
std::string& CertificateAuthorityFile() {
  static NoDestructor<std::string> path;
  return *path;
}

std::mutex& ShutdownLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

thread_local bool onClientThread = false;

std::atomic<bool (*)()> stopCheck{nullptr};

// The request's own cancel, or the program's stop.
bool IsTransferCancelled(Transfer* transfer) { return IsStopped() || transfer->callback->IsCancelled(); }

bool Refuse(const char* reason) {
  return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityDownload, "request refused: %s", reason);
}

Transfer* RefuseTransfer(const char* reason) {
  Refuse(reason);
  return nullptr;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The value of "Name: value" when the line is that header, else nullopt.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (!StartsWithNoCase(line, name) || line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  return Trim(line.substr(name.size() + 1));
}

bool ParseNumber(std::string_view text, std::uint64_t* value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*") answering the transfer's range: it must start where the
// range starts and end inside it (a resource shorter than the range ends early).
bool ContentRangeAnswers(Transfer* transfer) {
  std::string_view text = transfer->contentRange;
  if (!StartsWithNoCase(text, "bytes ")) return false;
  text.remove_prefix(6);
  std::size_t dash = text.find('-'), slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  std::uint64_t first = 0, last = 0;
  if (!ParseNumber(text.substr(0, dash), &first) || !ParseNumber(text.substr(dash + 1, slash - dash - 1), &last))
    return false;
  if (first != static_cast<std::uint64_t>(transfer->rangeFirst) || last < first ||
      last > static_cast<std::uint64_t>(transfer->rangeLast))
    return false;
  transfer->bodyAllowed = last - first + 1;
  return true;
}

DownloadResult ResultOfStatus(long status) {
  switch (status) {
    case 304: return DownloadNotModified;
    case 400: return DownloadBadRequest;
    case 403: return DownloadForbidden;
    case 404: return DownloadNotFound;
    default: return DownloadFailed;
  }
}

// The final response's headers are complete: reports them and decides whether its body is wanted.
void StartResponse(Transfer* transfer) {
  transfer->responseStarted = true;
  long status = 0;
  if (Curl().easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  DownloadCallback* callback = transfer->callback;
  callback->OnStatusCode(static_cast<int>(status));
  if (status < 200 || status > 299) {
    transfer->decided = ResultOfStatus(status);
    return;
  }
  if (!transfer->lastModified.empty()) callback->OnLastModified(transfer->lastModified.c_str());
  curl_off_t length = -1;
  if (Curl().easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    callback->OnContentLength(static_cast<std::uint64_t>(length));
  // A server that ignores the range sends the whole resource: storing it as the range would be silent
  // corruption.
  if (transfer->hasRange && (status != 206 || !ContentRangeAnswers(transfer))) transfer->decided = DownloadFailed;
}

std::size_t ReceiveHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  transfer->lastActivity = Clock::now();
  if (!transfer->receivingNotified) {
    transfer->receivingNotified = true;
    transfer->callback->OnReceivingResponse();
  }
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    transfer->lastModified.clear();
    transfer->contentRange.clear();
  } else if (auto value = HeaderValue(line, "Last-Modified")) {
    transfer->lastModified = *value;
  } else if (auto range = HeaderValue(line, "Content-Range")) {
    transfer->contentRange = *range;
  }
  return bytes;
}

// Returning less than `count` makes libcurl end the transfer; `decided` then says why.
std::size_t ReceiveBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  transfer->lastActivity = Clock::now();
  if (!transfer->responseStarted) StartResponse(transfer);
  if (transfer->decided) return 0;
  if (transfer->hasRange && transfer->bodyDelivered + bytes > transfer->bodyAllowed) {
    transfer->decided = DownloadTooLong;  // more than the range the server announced
    return 0;
  }
  DownloadCallback* callback = transfer->callback;
  for (std::size_t done = 0; done < bytes;) {
    int piece = static_cast<int>(std::min<std::size_t>(bytes - done, INT_MAX));
    if (!callback->OnData(data + done, piece)) {
      transfer->decided = DownloadAborted;
      return 0;
    }
    done += static_cast<std::size_t>(piece);
  }
  transfer->bodyDelivered += bytes;
  if (IsTransferCancelled(transfer)) {
    transfer->decided = DownloadCancelled;
    return 0;
  }
  return bytes;
}

// Sending a body counts as activity for the idle time.
int ReportProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  if (uploaded != transfer->lastUploaded) {
    transfer->lastUploaded = uploaded;
    transfer->lastActivity = Clock::now();
  }
  return 0;
}

DownloadResult ResultOfCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return DownloadTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST: return DownloadHostNotResolved;
    case CURLE_COULDNT_CONNECT: return DownloadCannotConnect;
    case CURLE_TOO_MANY_REDIRECTS: return DownloadTooManyRedirects;
    default: return DownloadFailed;  // a cut connection (CURLE_PARTIAL_FILE, CURLE_RECV_ERROR) among them
  }
}

// Ends one transfer: OnComplete exactly once, then the record is freed.
void Complete(WebClient* client, Transfer* transfer, DownloadResult result) {
  if (client->multi != nullptr) Curl().multi_remove_handle(client->multi, transfer->easy);
  DownloadCallback* callback = transfer->callback;
  delete transfer;
  callback->OnComplete(result);
}

DownloadResult ResultOfFinishedTransfer(Transfer* transfer, CURLcode code) {
  if (!transfer->decided && code == CURLE_OK && !transfer->responseStarted) StartResponse(transfer);
  if (transfer->decided) return *transfer->decided;
  return code == CURLE_OK ? DownloadOk : ResultOfCurlCode(code);
}

void CompleteFinishedTransfers(WebClient* client) {
  int left = 0;
  while (CURLMsg* message = Curl().multi_info_read(client->multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    Curl().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
    CURLcode code = message->data.result;
    std::erase(client->active, transfer);
    Complete(client, transfer, ResultOfFinishedTransfer(transfer, code));
  }
}

// Cancels and idle times: both are looked at even while no byte arrives.
void CompleteStalledTransfers(WebClient* client) {
  Clock::time_point now = Clock::now();
  std::vector<std::pair<Transfer*, DownloadResult>> ended;
  for (Transfer* transfer : client->active) {
    if (IsTransferCancelled(transfer))
      ended.emplace_back(transfer, DownloadCancelled);
    else if (now - transfer->lastActivity > transfer->timeout)
      ended.emplace_back(transfer, DownloadTimedOut);
  }
  for (auto [transfer, result] : ended) {
    std::erase(client->active, transfer);
    Complete(client, transfer, result);
  }
}

// Adds what DownloadURL handed over; true when the client is to stop.
bool TakeIncoming(WebClient* client) {
  std::vector<Transfer*> taken;
  bool stopping;
  {
    std::lock_guard<std::mutex> hold(client->lock);
    taken.swap(client->incoming);
    stopping = client->stopping;
  }
  for (Transfer* transfer : taken) {
    transfer->lastActivity = Clock::now();
    if (Curl().multi_add_handle(client->multi, transfer->easy) != CURLM_OK) {
      Complete(client, transfer, DownloadFailed);
      continue;
    }
    client->active.push_back(transfer);
  }
  return stopping;
}

std::int32_t RunClient(void* argument) {
  auto* client = static_cast<WebClient*>(argument);
  onClientThread = true;
  for (;;) {
    if (TakeIncoming(client)) break;
    int running = 0;
    Curl().multi_perform(client->multi, &running);
    CompleteFinishedTransfers(client);
    CompleteStalledTransfers(client);
    Curl().multi_poll(client->multi, nullptr, 0,
                      client->active.empty() ? IdlePollMilliseconds : PollIntervalMilliseconds, nullptr);
  }
  // Shutting down: whatever is still open ends now, each with its one completion.
  std::vector<Transfer*> open;
  open.swap(client->active);
  for (Transfer* transfer : open) Complete(client, transfer, DownloadFailed);
  return 0;
}

WebClient* StartClient() {
  static std::once_flag curlReady;
  static bool curlUsable = false;
  std::call_once(curlReady, [] { curlUsable = Curl().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!curlUsable) return nullptr;
  auto* client = new WebClient;
  client->multi = Curl().multi_init();
  if (client->multi != nullptr) {
    Curl().multi_setopt(client->multi, CURLMOPT_MAXCONNECTS, 64L);
    if (Thread::CreateThread(RunClient, client, &client->thread, "Kestrune Web Client")) return client;
    Curl().multi_cleanup(client->multi);
  }
  delete client;
  return nullptr;
}

// Reads the callback's configuration and makes the transfer; null (with an error record) when the request
// is refused.
Transfer* PrepareTransfer(const char* url, DownloadCallback* callback) {
  CURLU* parsed = Curl().url();
  if (parsed == nullptr) return nullptr;
  char* scheme = nullptr;
  char* normalized = nullptr;
  bool parsedWell = Curl().url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
                    Curl().url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    Curl().url_get(parsed, CURLUPART_URL, &normalized, 0) == CURLUE_OK;
  bool webScheme = parsedWell && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
  std::string address = normalized != nullptr ? normalized : "";
  Curl().free(scheme);
  Curl().free(normalized);
  Curl().url_cleanup(parsed);
  if (!parsedWell) return RefuseTransfer("the address is not a URL");
  if (!webScheme) return RefuseTransfer("only http and https addresses are fetched");

  auto transfer = std::make_unique<Transfer>();
  transfer->callback = callback;
  int timeout = callback->GetTimeout();
  transfer->timeout = std::chrono::milliseconds(timeout > 0 ? timeout : DefaultTimeoutMilliseconds);

  std::vector<std::string> lines;
  const char* postData = callback->GetPostData();
  if (postData != nullptr) {
    transfer->isPost = true;
    transfer->postData = postData;
    const char* contentType = callback->GetContentType();
    lines.push_back(std::string("Content-Type: ") + (contentType != nullptr ? contentType : "text/html"));
    lines.push_back("Expect:");  // no 100-continue round trip: the bodies are small
  }
  if (const char* since = callback->GetIfModifiedSince()) lines.push_back(std::string("If-Modified-Since: ") + since);
  callback->GetRange(&transfer->rangeFirst, &transfer->rangeLast);
  if (transfer->rangeFirst != -1 || transfer->rangeLast != -1) {
    if (transfer->rangeFirst < 0 || transfer->rangeLast < transfer->rangeFirst)
      return RefuseTransfer("the range is not 0 <= first <= last");
    transfer->hasRange = true;
    lines.push_back("Range: bytes=" + std::to_string(transfer->rangeFirst) + "-" + std::to_string(transfer->rangeLast));
  }
  const char* cookieName = nullptr;
  const char* cookieValue = nullptr;
  callback->GetCookie(&cookieName, &cookieValue);
  if (cookieName != nullptr && cookieName[0] != '\0' && cookieValue != nullptr) {
    std::string_view name(cookieName), value(cookieValue);
    if (name.find_first_of("=; \t") != std::string_view::npos || value.find(';') != std::string_view::npos)
      return RefuseTransfer("the cookie is malformed");
    lines.push_back("Cookie: " + std::string(name) + "=" + std::string(value));
  }
  for (const std::string& line : lines) {
    if (HasLineBreak(line)) return RefuseTransfer("a header value holds a line break");
    curl_slist* grown = Curl().slist_append(transfer->headers, line.c_str());
    if (grown == nullptr) return RefuseTransfer("out of memory");
    transfer->headers = grown;
  }

  CURL* easy = transfer->easy = Curl().easy_init();
  if (easy == nullptr) return RefuseTransfer("out of memory");
  bool follow = callback->FollowsRedirects();
  bool set =
      Curl().easy_setopt(easy, CURLOPT_URL, address.c_str()) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(MaximumRedirects)) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_USERAGENT, UserAgent) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer->timeout.count())) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferBytes) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, ReceiveHeader) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, ReceiveBody) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, ReportProgress) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get()) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_PRIVATE, transfer.get()) == CURLE_OK;
  if (set && transfer->isPost) {
    set = Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->postData.size())) ==
              CURLE_OK &&
          Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->postData.c_str()) == CURLE_OK;
  } else if (set && !callback->WantsData()) {
    set = Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
  }
  if (!set) return RefuseTransfer("the transfer could not be set up");
  return transfer.release();
}

}  // namespace

bool DownloadURL(const char* url, DownloadCallback* callback) {
  if (url == nullptr || url[0] == '\0' || callback == nullptr) return Refuse("no address or no callback");
  bool blocking = callback->IsBlocking();
  // A blocking wait on the client thread would wait for itself.
  if (blocking && onClientThread) return Refuse("a blocking request started from inside a callback");
  if (OpenCurlLibrary() == nullptr) return Refuse("libcurl cannot be opened");
  Transfer* transfer = PrepareTransfer(url, callback);
  if (transfer == nullptr) return false;
  {
    std::lock_guard<std::mutex> hold(ClientLock());
    WebClient*& client = currentClients[ClientOfThread()];
    if (client == nullptr) client = StartClient();
    bool accepted = client != nullptr;
    if (accepted) {
      const std::string& authorities = CertificateAuthorityFile();
      if (!authorities.empty())
        accepted = Curl().easy_setopt(transfer->easy, CURLOPT_CAINFO, authorities.c_str()) == CURLE_OK;
      std::lock_guard<std::mutex> holdClient(client->lock);
      accepted = accepted && !client->stopping;
      if (accepted) client->incoming.push_back(transfer);
    }
    if (!accepted) {
      delete transfer;
      return Refuse("the web client is not running");
    }
    Curl().multi_wakeup(client->multi);
  }
  if (blocking) callback->Wait();
  return true;
}

void SetStopCheck(bool (*check)()) { stopCheck.store(check); }

bool IsStopped() {
  bool (*check)() = stopCheck.load();
  return check != nullptr && check();
}

void SetCertificateAuthorityFile(const char* path) {
  std::lock_guard<std::mutex> hold(ClientLock());
  CertificateAuthorityFile() = path != nullptr ? path : "";
}

void ShutdownWebClient() {
  if (onClientThread) return;  // it would wait for itself
  std::lock_guard<std::mutex> serialize(ShutdownLock());
  std::array<WebClient*, ClientCount> stopping{};
  {
    std::lock_guard<std::mutex> hold(ClientLock());
    stopping = currentClients;
    for (WebClient* client : stopping) {
      if (client == nullptr) continue;
      std::lock_guard<std::mutex> holdClient(client->lock);
      client->stopping = true;
      Curl().multi_wakeup(client->multi);
    }
  }
  for (WebClient* client : stopping) {
    if (client == nullptr) continue;
    Thread::WaitForThread(client->thread);
    Thread::ReleaseThread(client->thread);
  }
  {
    // A client started meanwhile for a free place stays.
    std::lock_guard<std::mutex> hold(ClientLock());
    for (std::size_t index = 0; index < ClientCount; ++index) {
      if (currentClients[index] == stopping[index]) currentClients[index] = nullptr;
    }
  }
  for (WebClient* client : stopping) {
    if (client == nullptr) continue;
    Curl().multi_cleanup(client->multi);
    delete client;
  }
}

}  // namespace Kestrune::URL
