// libcurl's entry points, taken from the library when the first HTTP client (or address check) needs them rather
// than linked: libcurl brings its TLS, LDAP, SSH and RTMP libraries with it, about 2.5 MB mapped and set up in
// every process that links it, which a start that sends nothing never needs.
#pragma once

#include <string>

#include <curl/curl.h>

namespace kv {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_mime_init) mime_init;
    decltype(&::curl_mime_addpart) mime_addpart;
    decltype(&::curl_mime_name) mime_name;
    decltype(&::curl_mime_filedata) mime_filedata;
    decltype(&::curl_mime_data) mime_data;
    decltype(&::curl_mime_filename) mime_filename;
    decltype(&::curl_mime_type) mime_type;
    decltype(&::curl_mime_free) mime_free;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

// libcurl loaded and initialised once for the process; nullptr when it cannot be, with the reason in `why`
// (the loader's text) when asked.
const CurlLibrary* curl_library(std::string* why = nullptr);

}  // namespace kv
