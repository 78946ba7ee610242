/*
 * Opens libcurl at run time and fills the table of its functions that the web client calls
 * through. The first call of OpenCurlLibrary does the work under a once flag; later calls return
 * the same result, a pointer to the one shared table or null.
 */
#include "Source/Packages/streaming/Web/CurlLibrary.h"

#include <mutex>

#include "Source/System/SharedLibrary/SharedLibrary.h"

namespace Kestrune::URL {
namespace {

// The name of the shared library itself (its soname), as the development package's link names it.
constexpr char CurlSoname[] = "libcurl.so.4";

// The pointer's type is deduced from the table's field, which takes it from curl's own
// declaration, so no signature is written out here.
template <class Call>
bool Find(void* library, const char* name, Call* call) {
  *call = reinterpret_cast<Call>(SharedLibrary::Find(library, name));
  return *call != nullptr;
}

// Stops at the first name that is missing, leaving the rest of the table null. A field added to
// CurlLibrary needs its lookup here, or it stays null while the search still succeeds.
bool FindAll(void* library, CurlLibrary* calls) {
  return Find(library, "curl_global_init", &calls->global_init) && Find(library, "curl_free", &calls->free) &&
         Find(library, "curl_slist_append", &calls->slist_append) &&
         Find(library, "curl_slist_free_all", &calls->slist_free_all) && Find(library, "curl_url", &calls->url) &&
         Find(library, "curl_url_set", &calls->url_set) && Find(library, "curl_url_get", &calls->url_get) &&
         Find(library, "curl_url_cleanup", &calls->url_cleanup) && Find(library, "curl_easy_init", &calls->easy_init) &&
         Find(library, "curl_easy_setopt", &calls->easy_setopt) &&
         Find(library, "curl_easy_getinfo", &calls->easy_getinfo) &&
         Find(library, "curl_easy_cleanup", &calls->easy_cleanup) &&
         Find(library, "curl_multi_init", &calls->multi_init) &&
         Find(library, "curl_multi_setopt", &calls->multi_setopt) &&
         Find(library, "curl_multi_add_handle", &calls->multi_add_handle) &&
         Find(library, "curl_multi_remove_handle", &calls->multi_remove_handle) &&
         Find(library, "curl_multi_perform", &calls->multi_perform) &&
         Find(library, "curl_multi_poll", &calls->multi_poll) &&
         Find(library, "curl_multi_wakeup", &calls->multi_wakeup) &&
         Find(library, "curl_multi_info_read", &calls->multi_info_read) &&
         Find(library, "curl_multi_cleanup", &calls->multi_cleanup);
}

}  // namespace

const CurlLibrary* OpenCurlLibrary() {
  static std::once_flag opened;
  static CurlLibrary calls{};
  static bool found = false;
  // Threads that arrive during the first attempt wait for it and then see its results, so the
  // table and the flag need no lock. A failed attempt also counts as done and is not repeated.
  std::call_once(opened, [] {
    // It stays open: libcurl keeps global state (its TLS library's) until the process ends.
    void* library = SharedLibrary::Open(CurlSoname);
    found = library != nullptr && FindAll(library, &calls);
  });
  return found ? &calls : nullptr;
}

}  // namespace Kestrune::URL
