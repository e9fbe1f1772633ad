#include "settings/curl_library.h"

#include <mutex>
#include <type_traits>

#include <dlfcn.h>

namespace kv {

namespace {

struct Loaded {
    CurlLibrary calls{};
    bool ok = false;
    std::string why;
};

Loaded load() {
    Loaded out;
    // Never closed: handles and the library's own threads live until the process ends.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = ::dlerror();
        out.why = e ? e : "libcurl.so.4 не найдена";
        return out;
    }
    CurlLibrary& c = out.calls;
    auto take = [&](const char* name, auto& into) {
        into = reinterpret_cast<std::remove_reference_t<decltype(into)>>(::dlsym(lib, name));
        if (!into && out.why.empty()) out.why = std::string("в libcurl нет функции ") + name;
    };
    take("curl_global_init", c.global_init);
    take("curl_easy_init", c.easy_init);
    take("curl_easy_cleanup", c.easy_cleanup);
    take("curl_easy_reset", c.easy_reset);
    take("curl_easy_setopt", c.easy_setopt);
    take("curl_easy_getinfo", c.easy_getinfo);
    take("curl_easy_perform", c.easy_perform);
    take("curl_easy_strerror", c.easy_strerror);
    take("curl_slist_append", c.slist_append);
    take("curl_slist_free_all", c.slist_free_all);
    take("curl_mime_init", c.mime_init);
    take("curl_mime_addpart", c.mime_addpart);
    take("curl_mime_name", c.mime_name);
    take("curl_mime_filedata", c.mime_filedata);
    take("curl_mime_data", c.mime_data);
    take("curl_mime_filename", c.mime_filename);
    take("curl_mime_type", c.mime_type);
    take("curl_mime_free", c.mime_free);
    take("curl_url", c.url);
    take("curl_url_set", c.url_set);
    take("curl_url_get", c.url_get);
    take("curl_url_cleanup", c.url_cleanup);
    take("curl_free", c.free);
    if (!out.why.empty()) return out;
    if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        const char* e = c.easy_strerror(rc);
        out.why = e ? e : "curl_global_init";
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace

const CurlLibrary* curl_library(std::string* why) {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.ok && why) *why = loaded.why;
    return loaded.ok ? &loaded.calls : nullptr;
}

}  // namespace kv
