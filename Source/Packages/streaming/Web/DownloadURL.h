// The web client: every HTTP request of the program goes through DownloadURL. The caller describes the
// request and consumes the response through a DownloadCallback. A few client threads drive the
// transfers over libcurl's multi interface, each for the requests of the calling threads given to it,
// so transfers of different threads are read on different cores and connections to a host are kept
// alive and reused between requests.
//
// Thread safety: DownloadURL, SetCertificateAuthorityFile and ShutdownWebClient may be called from any
// thread. A callback's configuration operations run on the caller's thread inside DownloadURL; every
// other operation, OnComplete included, runs on the client thread of its request.
#pragma once

#include <cstdint>

namespace Kestrune::URL {

// The end of a started request, given to OnComplete.
enum DownloadResult : std::int32_t {
  DownloadOk = 0,                 // a 2xx response read to its end (or not read, for HEAD)
  DownloadFailed = 1,             // any other failure, a transfer cut short included
  DownloadTimedOut = 2,           // no connection, or nothing received, within GetTimeout ms
  DownloadNotFound = 3,           // 404
  DownloadNotModified = 4,        // 304
  DownloadAborted = 5,            // OnData returned false
  DownloadForbidden = 6,          // 403
  DownloadHostNotResolved = 7,    // the host name did not resolve
  DownloadCannotConnect = 8,      // the connection was refused or failed
  DownloadCancelled = 9,          // IsCancelled returned true
  DownloadBadRequest = 10,        // 400
  DownloadTooManyRedirects = 11,  // the server redirected the request more than MaximumRedirects times
  DownloadTooLong = 12,           // a range's body went on beyond the bytes its Content-Range announced
};

// A request's description and the consumer of its response. The base behaviour of each operation is
// the one its comment gives; OnData and OnComplete have none.
class DownloadCallback {
 public:
  virtual ~DownloadCallback() = default;

  // --- configuration, read once on the caller's thread inside DownloadURL ---
  // An "If-Modified-Since" value; null sends none.
  virtual const char* GetIfModifiedSince() { return nullptr; }
  // True: GET and read the body; false: HEAD.
  virtual bool WantsData() { return true; }
  // Milliseconds allowed for connecting and for each wait for response bytes; 60000.
  virtual int GetTimeout() { return 60000; }
  // The byte range to ask for, both ends inclusive; -1 and -1 ask for the whole resource.
  virtual void GetRange(std::int64_t* first, std::int64_t* last) { *first = *last = -1; }
  // True: DownloadURL calls Wait after handing the request to the client thread.
  virtual bool IsBlocking() { return false; }
  virtual void Wait() {}
  // A request body; non-null makes the request a POST.
  virtual const char* GetPostData() { return nullptr; }
  // The body's content type; null sends "text/html".
  virtual const char* GetContentType() { return nullptr; }
  // A cookie to send with the request; both null for none.
  virtual void GetCookie(const char** name, const char** value) { *name = *value = nullptr; }
  // False: a redirect is the final answer (a 3xx ends the request with DownloadFailed).
  virtual bool FollowsRedirects() { return true; }

  // --- response, on the client thread ---
  // The first bytes of a response arrived.
  virtual void OnReceivingResponse() {}
  // The final response's status (after followed redirects), before any body byte.
  virtual void OnStatusCode(int status) { (void)status; }
  // For 2xx responses, before any body byte.
  virtual void OnLastModified(const char* text) { (void)text; }
  virtual void OnContentLength(std::uint64_t length) { (void)length; }
  // Polled during the transfer, even while no byte arrives; true ends it with DownloadCancelled, and so
  // does the program's stop (IsStopped).
  virtual bool IsCancelled() { return false; }
  // One chunk of a 2xx body; false ends the request with DownloadAborted.
  virtual bool OnData(const void* bytes, int count) = 0;
  // Called exactly once for every request DownloadURL started; the client touches the callback no more
  // once it has returned.
  virtual void OnComplete(DownloadResult result) = 0;
};

// Most redirects one request follows (only to http and https addresses).
inline constexpr int MaximumRedirects = 5;

// Starts a request for `url` (UTF-8, "http://" or "https://"). True: the request was handed to the
// client thread and OnComplete will be called exactly once, from that thread, possibly before
// DownloadURL returns; the callback must stay alive until OnComplete has returned. False, with an error
// record, when nothing was started (no later callback operation): a null, malformed or non-http URL, a
// header value holding CR or LF, a range other than -1/-1 that is not 0 <= first <= last, a blocking
// callback started from inside a callback, a client that is shutting down, or no resources.
// A range request succeeds only with a 206 whose Content-Range starts at `first` and ends at most at
// `last`; a whole-file 200 is a failure. TLS peers are always verified.
bool DownloadURL(const char* url, DownloadCallback* callback);

// The program's stop of every request: `check` (null: none) is true while no request may go on (the run
// is being stopped or cancelled). The client looks at it with each request's IsCancelled, so while it
// holds every running request ends with DownloadCancelled within the client's poll interval, however
// the server answers. `check` is called from any thread and must stay callable while requests run.
void SetStopCheck(bool (*check)());
// True while the check set with SetStopCheck says so.
bool IsStopped();

// The CA certificates (a PEM file) that TLS peers are verified against from the next request on; null
// or empty: the system's bundle.
void SetCertificateAuthorityFile(const char* path);

// Ends every transfer and queued request with DownloadFailed (each completes once), then stops the
// client thread. A later DownloadURL starts a new client. Must not be called from inside a callback.
void ShutdownWebClient();

}  // namespace Kestrune::URL
