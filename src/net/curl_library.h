// libcurl, opened when the first exchange or URL needs it rather than by the
// dynamic loader at every start: with the libraries it pulls in (TLS,
// Kerberos, LDAP, SSH, RTMP, ...) it was most of the loader's work, and most
// starts never reach the network.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tovemar::net {

// The functions this program calls, resolved from the library.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The library, opened and initialised (curl_global_init) on the first call;
// nothing when it cannot be opened or lacks a function, with the reason in
// `curl_library_error`. Safe from any thread.
const CurlLibrary* curl_library();
const std::string& curl_library_error();

}  // namespace tovemar::net
