// libcurl, opened when the web client is first needed rather than when the program starts: its chain
// of libraries (TLS, SSH, LDAP, Kerberos, IDN...) costs a start-up that never goes online several
// milliseconds before its first picture. The calls are libcurl's own, reached through the table.
//
// Thread safety: any thread; the library is opened once, the first caller's attempt the only one.
#pragma once

#include <curl/curl.h>

namespace Kestrune::URL {

struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
};

// The library's calls, opened on the first call; null when libcurl or one of its calls cannot be found
// (the web client then does not run). The library stays open for the rest of the process.
const CurlLibrary* OpenCurlLibrary();

}  // namespace Kestrune::URL
