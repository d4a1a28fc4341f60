#include "platform/http/HttpClient.h"

#include <curl/curl.h>

#include <strings.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/Scheduler.h"

#include "platform/core/ThreadSafety.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
constexpr long kReadBuffer = 256 * 1024;
// A bigger announced length is not trusted for reserving memory up front.
constexpr curl_off_t kMaxReserve = curl_off_t(1) << 30;

// One generation of the network thread. Deliveries already posted to the main thread check it, so
// a shutdown also silences responses that are on their way.
struct Generation {
    std::atomic<bool> stopped{false};
    std::atomic<size_t> pending{0};
    std::atomic<size_t> transferring{0};
};

// A response on its way to the main thread. Dropped undelivered (scheduler reset, shutdown), it
// still leaves the pending count right.
struct Delivery {
    std::shared_ptr<Generation> generation;
    std::function<void(const HttpResponse&)> callback;
    HttpResponse response;
    std::string url;
    bool counted = true;

    void deliver();
    void release() {
        if (counted)
            generation->pending--;
        counted = false;
    }
    ~Delivery() { release(); }
};

// Main thread only, as every delivery is.
HttpClient::Observer& TransferObserver() {
    static HttpClient::Observer observer;
    return observer;
}

void Delivery::deliver() {
    if (generation->stopped.load())
        return;
    release();
    if (const HttpClient::Observer& observer = TransferObserver())
        observer(url, response);
    if (callback)
        callback(response);
}

bool IsHttps(const std::string& url) {
    return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

}  // namespace

struct HttpClient::State {
    Mutex mutex;
    std::condition_variable wake;
    std::deque<HttpRequest> queue GUARDED_BY(mutex);
    std::shared_ptr<Generation> generation GUARDED_BY(mutex);  // replaced when a thread starts
    std::string caFile GUARDED_BY(mutex);
    // The callback of a transfer ended by shutdown: released by shutdown() on its caller's thread,
    // so that what it holds is never destroyed on the network thread.
    std::vector<std::shared_ptr<Delivery>> orphans GUARDED_BY(mutex);
    std::thread thread;  // started and joined under mutex

    std::atomic<int> connectTimeout{0};
    std::atomic<int> readTimeout{0};

    void run(std::shared_ptr<Generation> generation) EXCLUDES(mutex);
    HttpResponse fetch(CURL* curl, const std::string& url, const std::string& caFile, const Generation& gen);
};

namespace {

// What one transfer (one hop of a redirect chain) collects.
struct Transfer {
    const Generation* generation = nullptr;
    CURL* curl = nullptr;
    std::vector<char> body;
    bool keepBody = true;
    bool connected = false;
    bool idle = false;
    int readTimeout = 0;
    Clock::time_point lastByte = Clock::now();
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->lastByte = Clock::now();
    if (t->keepBody)
        t->body.insert(t->body.end(), data, data + n);
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->lastByte = Clock::now();
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        // A new status line (after "100 Continue" or the like): what came before is not the body.
        t->body.clear();
        t->keepBody = true;
    } else if ((n == 2 && data[0] == '\r') || (n == 1 && data[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        // An error page is never taken for content, so it is not even kept.
        t->keepBody = status >= 200 && status < 300;
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (t->keepBody && length > 0 && length <= kMaxReserve)
            t->body.reserve(size_t(length));
    }
    return n;
}

int OnConnected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // The read time-out counts from here; before it, the connect time-out rules.
    t->connected = true;
    t->lastByte = Clock::now();
    return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->generation->stopped.load())
        return 1;
    // curl's own low-speed check averages over a window and fires late; this is "no byte for N s".
    if (t->connected && t->readTimeout > 0 &&
        Clock::now() - t->lastByte >= std::chrono::seconds(t->readTimeout)) {
        t->idle = true;
        return 1;
    }
    return 0;
}

}  // namespace

HttpResponse HttpClient::State::fetch(CURL* curl, const std::string& firstUrl, const std::string& ca,
                                      const Generation& gen) {
    HttpResponse response;
    std::string url = firstUrl;
    for (int hop = 0;; ++hop) {
        Transfer t;
        t.generation = &gen;
        t.curl = curl;
        t.readTimeout = readTimeout.load();
        char errorText[CURL_ERROR_SIZE] = {0};

        // Reset keeps the connection cache, so requests to one server reuse their connection.
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Loopback never goes through a proxy named in the environment.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        // Redirects are followed below, where each hop's scheme can be checked.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        // Fewer, larger writes into the body for big downloads.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBuffer);
        if (int seconds = connectTimeout.load(); seconds > 0) {
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(seconds));
        }
        if (!ca.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

        CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
        if (code != CURLE_OK) {
            if (t.idle) {
                response.error = "no data for " + std::to_string(t.readTimeout) + " seconds";
            } else if (gen.stopped.load()) {
                response.error = "shut down";
            } else {
                response.error = errorText[0] ? errorText : curl_easy_strerror(code);
            }
            return response;
        }
        char* next = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
        if (status >= 300 && status < 400 && next) {
            if (hop == kMaxRedirects) {
                response.error = "too many redirects";
                return response;
            }
            if (IsHttps(url) && !IsHttps(next)) {
                response.error = "redirect from https to another scheme refused";
                return response;
            }
            url = next;
            continue;
        }
        if (status >= 200 && status < 300) {
            response.succeeded = true;
            response.body = std::move(t.body);
        } else {
            response.error = "HTTP status " + std::to_string(status);
        }
        return response;
    }
}

void HttpClient::State::run(std::shared_ptr<Generation> gen) {
    CURL* curl = curl_easy_init();
    for (;;) {
        HttpRequest request;
        std::string ca;
        {
            UniqueLock lock(mutex);
            while (!gen->stopped.load() && queue.empty())
                wake.wait(lock.native());
            if (gen->stopped.load())
                break;
            request = std::move(queue.front());
            queue.pop_front();
            ca = caFile;
        }
        auto delivery = std::make_shared<Delivery>();
        delivery->generation = gen;
        delivery->callback = std::move(request.callback);
        delivery->url = request.url;
        if (curl) {
            delivery->response = fetch(curl, request.url, ca, *gen);
        } else {
            delivery->response.error = "no transfer handle";
        }
        if (gen->stopped.load()) {
            MutexLock lock(mutex);
            orphans.push_back(std::move(delivery));
            gen->transferring--;
            break;
        }
        // Moved, not copied: once posted, the network thread holds no reference, so the callback
        // and what it holds are always released on the main thread.
        Scheduler::Get().performOnMainThread([delivery = std::move(delivery)] { delivery->deliver(); });
        // Only after the post: whoever waits for this count then finds the response queued for
        // the next frame.
        gen->transferring--;
    }
    if (curl)
        curl_easy_cleanup(curl);
}

namespace {

HttpClient* g_client = nullptr;

void ShutdownAtExit() {
    g_client->shutdown();
}

}  // namespace

HttpClient& HttpClient::Get() {
    static HttpClient* client = [] {
        // The scheduler must outlive the network thread, so it is made first and its end comes
        // after this client's shutdown at exit. The client itself is never destroyed: a callback
        // posted late must not find a freed object.
        Scheduler::Get();
        g_client = new HttpClient;
        std::atexit(ShutdownAtExit);
        return g_client;
    }();
    return *client;
}

HttpClient::HttpClient() : state_(new State) {}

void HttpClient::setConnectTimeout(int seconds) {
    state_->connectTimeout = seconds;
}

void HttpClient::setReadTimeout(int seconds) {
    state_->readTimeout = seconds;
}

void HttpClient::setCaFile(const std::string& path) {
    MutexLock lock(state_->mutex);
    state_->caFile = path;
}

void HttpClient::send(HttpRequest request) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    State& s = *state_;
    MutexLock lock(s.mutex);
    if (!s.thread.joinable()) {
        s.generation = std::make_shared<Generation>();
        s.thread = std::thread([&s, gen = s.generation] { s.run(gen); });
    }
    s.generation->pending++;
    s.generation->transferring++;
    s.queue.push_back(std::move(request));
    s.wake.notify_one();
}

size_t HttpClient::pending() const {
    MutexLock lock(state_->mutex);
    const Generation* gen = state_->generation.get();
    return gen && !gen->stopped.load() ? gen->pending.load() : 0;
}

size_t HttpClient::transferring() const {
    MutexLock lock(state_->mutex);
    const Generation* gen = state_->generation.get();
    return gen && !gen->stopped.load() ? gen->transferring.load() : 0;
}

void HttpClient::setObserver(Observer observer) {
    TransferObserver() = std::move(observer);
}

void HttpClient::shutdown() {
    State& s = *state_;
    UniqueLock lock(s.mutex);
    if (!s.thread.joinable())
        return;
    // Also ends the transfer in flight at its next progress call.
    s.generation->stopped = true;
    std::deque<HttpRequest> dropped;
    dropped.swap(s.queue);
    s.wake.notify_all();
    std::thread thread = std::move(s.thread);
    lock.unlock();
    thread.join();
    lock.lock();
    std::vector<std::shared_ptr<Delivery>> orphans;
    orphans.swap(s.orphans);
    lock.unlock();
    // Dropped callbacks are destroyed here, on this thread, outside the lock, and never called.
}

}  // namespace host
