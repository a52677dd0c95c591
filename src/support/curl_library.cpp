#include "support/curl_library.hpp"

#include <dlfcn.h>

// Debian's libcurl brings GnuTLS in for a protocol the client never speaks (RTMP), and GnuTLS
// would set itself up the moment it is loaded, PKCS #11 modules and all: some 0.8 MB kept for
// nothing. An application may tell it not to, as GLib's own TLS module does; whoever does use
// GnuTLS initialises it explicitly. The program exports this one symbol for that.
extern "C" [[gnu::visibility("default")]] int _gnutls_global_init_skip() {
    return 1;
}

namespace zilvo::curl_library {

namespace {

// Names the first function not found in `missing`.
template <typename Function>
void find(void* handle, const char* name, Function& out, std::string& missing) {
    out = reinterpret_cast<Function>(::dlsym(handle, name));
    if (out == nullptr && missing.empty()) {
        missing = name;
    }
}

}  // namespace

std::expected<Functions, std::string> load(const char* file) {
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(std::string("libcurl could not be loaded: ") + (why ? why : file));
    }
    Functions f{};
    std::string missing;
    find(handle, "curl_global_init", f.global_init, missing);
    find(handle, "curl_free", f.free, missing);
    find(handle, "curl_easy_init", f.easy_init, missing);
    find(handle, "curl_easy_cleanup", f.easy_cleanup, missing);
    find(handle, "curl_easy_setopt", f.easy_setopt, missing);
    find(handle, "curl_easy_getinfo", f.easy_getinfo, missing);
    find(handle, "curl_easy_strerror", f.easy_strerror, missing);
    find(handle, "curl_multi_init", f.multi_init, missing);
    find(handle, "curl_multi_cleanup", f.multi_cleanup, missing);
    find(handle, "curl_multi_setopt", f.multi_setopt, missing);
    find(handle, "curl_multi_add_handle", f.multi_add_handle, missing);
    find(handle, "curl_multi_remove_handle", f.multi_remove_handle, missing);
    find(handle, "curl_multi_perform", f.multi_perform, missing);
    find(handle, "curl_multi_poll", f.multi_poll, missing);
    find(handle, "curl_multi_wakeup", f.multi_wakeup, missing);
    find(handle, "curl_multi_info_read", f.multi_info_read, missing);
    find(handle, "curl_slist_append", f.slist_append, missing);
    find(handle, "curl_slist_free_all", f.slist_free_all, missing);
    find(handle, "curl_url", f.url, missing);
    find(handle, "curl_url_cleanup", f.url_cleanup, missing);
    find(handle, "curl_url_set", f.url_set, missing);
    find(handle, "curl_url_get", f.url_get, missing);
    find(handle, "curl_url_strerror", f.url_strerror, missing);
    find(handle, "curl_share_init", f.share_init, missing);
    find(handle, "curl_share_setopt", f.share_setopt, missing);
    find(handle, "curl_share_cleanup", f.share_cleanup, missing);
    if (!missing.empty()) {
        ::dlclose(handle);
        return std::unexpected("libcurl " + std::string(file) + " lacks " + missing);
    }
    return f;
}

const std::expected<Functions, std::string>& library() {
    static const std::expected<Functions, std::string> loaded = load("libcurl.so.4");
    return loaded;
}

}  // namespace zilvo::curl_library
