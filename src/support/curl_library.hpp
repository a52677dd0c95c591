#pragma once

// libcurl, loaded on first use. Linked at start, it and the libraries it needs (LDAP, SASL,
// GnuTLS, SSH, RTMP and more) cost every start of the window and of the core supervisor about
// 10 ms before main, although neither needs a transfer by then.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace zilvo::curl_library {

struct Functions {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_free) free;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
};

// Loads `file` and finds every function, or says why it could not. A library once loaded stays.
std::expected<Functions, std::string> load(const char* file);

// The system's libcurl, loaded by the first call; every later call gives the same answer.
const std::expected<Functions, std::string>& library();

}  // namespace zilvo::curl_library
