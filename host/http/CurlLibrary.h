// libcurl, opened when the first request is sent instead of linked: a run that fetches nothing,
// and every host command but those that fetch, does not pay for loading it and the dozen
// libraries behind it at every start.
#pragma once

#include <curl/curl.h>

#include <string>

namespace host {

#define EXSHELL_CURL_FUNCTIONS(X) \
    X(curl_global_init)           \
    X(curl_easy_init)             \
    X(curl_easy_cleanup)          \
    X(curl_easy_reset)            \
    X(curl_easy_setopt)           \
    X(curl_easy_getinfo)          \
    X(curl_easy_perform)          \
    X(curl_easy_strerror)         \
    X(curl_slist_append)          \
    X(curl_slist_free_all)        \
    X(curl_multi_init)            \
    X(curl_multi_cleanup)         \
    X(curl_multi_setopt)          \
    X(curl_multi_add_handle)      \
    X(curl_multi_remove_handle)   \
    X(curl_multi_perform)         \
    X(curl_multi_poll)            \
    X(curl_multi_info_read)       \
    X(curl_multi_wakeup)

// The functions the HTTP client calls, under their own names.
struct CurlLibrary {
// The argument names a member here; brackets around it would not compile.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define EXSHELL_CURL_POINTER(name) decltype(&::name) name = nullptr;
    EXSHELL_CURL_FUNCTIONS(EXSHELL_CURL_POINTER)
#undef EXSHELL_CURL_POINTER

    // Any thread. Opens and initialises the library once for the process; null afterwards too
    // when that failed, with the reason in `why`.
    static const CurlLibrary* Load(std::string* why);
    // Any thread. Starts Load on a thread of its own and returns at once, for a caller that knows
    // a request comes soon (a start that fetches, opening the library while the JVM starts);
    // Load then waits only for what is left of it. Once per process; the thread is joined at exit.
    static void LoadSoon();
};

}  // namespace host
