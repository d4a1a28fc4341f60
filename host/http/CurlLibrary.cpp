/*
 * Fills a table of libcurl function pointers at run time and hands the same table to every caller.
 * Load and LoadSoon share one process-wide Loader, whose once flag lets a single thread run open()
 * while the others wait for its result.
 */
#include "host/http/CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>
#include <thread>

namespace host {

namespace {

// One object, so that the thread of LoadSoon is joined before what it writes is destroyed.
struct Loader {
    std::once_flag once;
    CurlLibrary table;
    const CurlLibrary* loaded = nullptr;
    std::string failure;
    std::mutex earlyMutex;
    std::thread early;  // guarded by earlyMutex

    ~Loader() {
        std::lock_guard<std::mutex> lock(earlyMutex);
        if (early.joinable())
            early.join();
    }

    void open() {
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            failure = std::string("libcurl could not be loaded (") + dlerror() + ")";
            return;
        }
        CurlLibrary* curl = &table;
#define EXSHELL_CURL_LOOKUP(name)                                        \
    curl->name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
    if (!curl->name) {                                                   \
        failure = "libcurl has no " #name;                               \
        return;                                                          \
    }
        // The first missing function leaves open() with its name in `failure`.
        EXSHELL_CURL_FUNCTIONS(EXSHELL_CURL_LOOKUP)
#undef EXSHELL_CURL_LOOKUP
        if (curl->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            failure = "libcurl could not be initialised";
            return;
        }
        // Set last, after every lookup and the global init, so Load never returns a half-filled
        // table.
        loaded = curl;
    }
};

Loader& TheLoader() {
    static Loader loader;
    return loader;
}

}  // namespace

const CurlLibrary* CurlLibrary::Load(std::string* why) {
    Loader& l = TheLoader();
    // open() reports failure by returning, which still spends the flag, so a failed load is not
    // retried.
    std::call_once(l.once, [&l] { l.open(); });
    if (!l.loaded && why)
        *why = l.failure;
    return l.loaded;
}

void CurlLibrary::LoadSoon() {
    Loader& l = TheLoader();
    // A finished but unjoined thread is still joinable, so a later call starts no second one.
    std::lock_guard<std::mutex> lock(l.earlyMutex);
    if (!l.early.joinable())
        l.early = std::thread([] { Load(nullptr); });
}

}  // namespace host
