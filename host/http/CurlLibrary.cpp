#include "host/http/CurlLibrary.h"

#include <dlfcn.h>

namespace host {

const CurlLibrary* CurlLibrary::Load(std::string* why) {
    static std::string failure;
    static CurlLibrary table;
    static const CurlLibrary* loaded = []() -> const CurlLibrary* {
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            failure = std::string("libcurl could not be loaded (") + dlerror() + ")";
            return nullptr;
        }
        CurlLibrary* curl = &table;
#define EXSHELL_CURL_LOOKUP(name)                                        \
    curl->name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
    if (!curl->name) {                                                   \
        failure = "libcurl has no " #name;                               \
        return nullptr;                                                  \
    }
        EXSHELL_CURL_FUNCTIONS(EXSHELL_CURL_LOOKUP)
#undef EXSHELL_CURL_LOOKUP
        if (curl->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            failure = "libcurl could not be initialised";
            return nullptr;
        }
        return curl;
    }();
    if (!loaded && why)
        *why = failure;
    return loaded;
}

}  // namespace host
