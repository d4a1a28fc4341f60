#include "platform/http/HttpClient.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/http/CurlLibrary.h"
#include "platform/core/Clock.h"
#include "platform/core/Scheduler.h"

#include "platform/core/ThreadSafety.h"

namespace host {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Only reached once a send has loaded the library.
const CurlLibrary& Curl() {
    return *CurlLibrary::Load(nullptr);
}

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
    std::string lane;  // of a concurrent request; its response may be taken early (deliverLane)
    bool counted = true;
    bool background = false;  // not counted in `transferring`
    bool delivered = false;   // main thread only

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
    if (delivered || generation->stopped.load())
        return;
    delivered = true;
    release();
    // A background request is no download of the game's: the host program's reports of them
    // (and the failure reason a failed step names) stay about the game's own transfers.
    if (const HttpClient::Observer& observer = TransferObserver(); observer && !background)
        observer(url, response);
    if (callback)
        callback(response);
}

// The one place a delivery is made: it takes the request's callback and its URL for the observer.
std::shared_ptr<Delivery> MakeDelivery(std::shared_ptr<Generation> gen, HttpRequest& request,
                                       HttpResponse response) {
    auto delivery = std::make_shared<Delivery>();
    delivery->generation = std::move(gen);
    delivery->url = request.url;
    delivery->response = std::move(response);
    delivery->callback = std::move(request.callback);
    return delivery;
}

// A response that failed before any transfer began.
HttpResponse Refused(const std::string& why) {
    HttpResponse response;
    response.error = why;
    response.reason = why;
    return response;
}

bool IsHttps(const std::string& url) {
    return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

}  // namespace

// A request with its options, as the network threads take it.
struct Queued {
    HttpRequest request;
    HttpOptions options;
};

struct HttpClient::State {
    Mutex mutex;
    std::condition_variable wake;
    std::deque<Queued> queue GUARDED_BY(mutex);
    std::deque<Queued> concurrentQueue GUARDED_BY(mutex);
    std::shared_ptr<Generation> generation GUARDED_BY(mutex);  // replaced when a thread starts
    std::string caFile GUARDED_BY(mutex);
    // The callback of a transfer ended by shutdown: released by shutdown() on its caller's thread,
    // so that what it holds is never destroyed on the network thread.
    std::vector<std::shared_ptr<Delivery>> orphans GUARDED_BY(mutex);
    // The concurrent thread's multi handle while it runs, so a send can wake its poll.
    CURLM* multi GUARDED_BY(mutex) = nullptr;
    // Per lane: the responses posted to the main thread and not delivered yet, and the requests
    // sent whose response is not posted yet. `laneArrived` is notified at every such post.
    std::map<std::string, std::deque<std::shared_ptr<Delivery>>> laneReady GUARDED_BY(mutex);
    std::map<std::string, size_t> laneOutstanding GUARDED_BY(mutex);
    std::condition_variable laneArrived;
    std::thread thread;            // started and joined under mutex
    std::thread concurrentThread;  // likewise

    std::atomic<int> connectTimeout{0};
    std::atomic<int> readTimeout{0};

    void run(std::shared_ptr<Generation> generation) EXCLUDES(mutex);
    void runConcurrent(std::shared_ptr<Generation> generation) EXCLUDES(mutex);
    HttpResponse fetch(CURL* curl, const Queued& request, const std::string& caFile, const Generation& gen);
    void post(std::shared_ptr<Delivery> delivery, Generation& gen) EXCLUDES(mutex);
    // A lane's response is no longer outstanding; `ready` (may be null) is kept for deliverLane.
    void laneEnded(const std::string& lane, std::shared_ptr<Delivery> ready) REQUIRES(mutex);
    // The frame's delivery of a lane's response: no longer for deliverLane to take.
    void laneDelivered(const std::shared_ptr<Delivery>& delivery) EXCLUDES(mutex);
    // Without libcurl a request fails at once, through the main thread as any response; true then.
    bool refuseWithoutCurl(HttpRequest& request, const HttpOptions& options) EXCLUDES(mutex);
    // Starts a generation when no network thread runs, so both threads always share one.
    void ensureGeneration() REQUIRES(mutex) {
        if (!thread.joinable() && !concurrentThread.joinable())
            generation = std::make_shared<Generation>();
    }
    // The concurrent thread's transfers while runConcurrent works them.
    class Flights;
};

namespace {

// The system's words for errno, safe on any thread.
std::string ErrnoText() {
    return std::error_code(errno, std::generic_category()).message();
}

// What one transfer (one hop of a redirect chain) collects.
struct Transfer {
    const Generation* generation = nullptr;
    CURL* curl = nullptr;
    std::vector<char> body;
    bool keepBody = true;
    bool connected = false;
    bool idle = false;
    bool chunked = false;
    int readTimeout = 0;
    long long rangeStart = -1;
    std::string etag;
    std::string lastModified;
    SteadyClock::time_point lastByte = SteadyClock::now();
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    // HttpOptions::bodyFile: where a 2xx body goes, its descriptor while it is written, and the
    // bytes written to it.
    std::string bodyFile;
    int fd = -1;
    size_t written = 0;
    std::string fileError;
    // HttpOptions::maxBytes and ::deadline, and whether either ended the transfer.
    unsigned long long maxBytes = 0;
    double deadline = 0;
    bool overLimit = false;
    bool pastDeadline = false;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        closeFile();
        Curl().curl_slist_free_all(headers);
    }
    size_t bodySize() const { return bodyFile.empty() ? body.size() : written; }
    void closeFile() {
        if (fd >= 0 && ::close(fd) != 0 && fileError.empty())
            fileError = ErrnoText();
        fd = -1;
    }
    // At the end of a 2xx answer's header: the file made or emptied.
    void openFile() {
        closeFile();
        written = 0;
        fd = ::open(bodyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            fileError = ErrnoText();
    }
    bool writeFile(const char* data, size_t n) {
        for (size_t done = 0; done < n;) {
            ssize_t w = ::write(fd, data + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                fileError = ErrnoText();
                return false;
            }
            done += static_cast<size_t>(w);
        }
        written += n;
        return true;
    }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->lastByte = SteadyClock::now();
    if (!t->keepBody)
        return n;
    // A short count ends the transfer with a write error.
    if (t->maxBytes > 0 && t->bodySize() + n > t->maxBytes) {
        t->overLimit = true;
        return 0;
    }
    if (t->bodyFile.empty()) {
        t->body.insert(t->body.end(), data, data + n);
        return n;
    }
    // A short count ends the transfer with a write error.
    return t->fd >= 0 && t->writeFile(data, n) ? n : 0;
}

// The value of header line `line` when its name is `name` (case ignored), trimmed; else false.
bool HeaderValue(const char* data, size_t n, const char* name, std::string* value) {
    size_t len = std::strlen(name);
    if (n <= len || strncasecmp(data, name, len) != 0 || data[len] != ':')
        return false;
    size_t b = len + 1;
    size_t e = n;
    while (b < e && (data[b] == ' ' || data[b] == '\t'))
        ++b;
    while (e > b && (data[e - 1] == '\r' || data[e - 1] == '\n' || data[e - 1] == ' '))
        --e;
    value->assign(data + b, e - b);
    return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->lastByte = SteadyClock::now();
    std::string value;
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        // A new status line (after "100 Continue" or the like): what came before is not the body.
        t->body.clear();
        t->keepBody = true;
        t->chunked = false;
        t->rangeStart = -1;
        t->etag.clear();
        t->lastModified.clear();
    } else if ((n == 2 && data[0] == '\r') || (n == 1 && data[0] == '\n')) {
        long status = 0;
        Curl().curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        // An error page is never taken for content, so it is not even kept.
        t->keepBody = status >= 200 && status < 300;
        curl_off_t length = -1;
        Curl().curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // Refused before its first byte: neither memory nor the file sees any of it.
        if (t->keepBody && t->maxBytes > 0 && length > 0 &&
            static_cast<unsigned long long>(length) > t->maxBytes) {
            t->overLimit = true;
            return 0;
        }
        if (t->keepBody && !t->bodyFile.empty())
            t->openFile();
        else if (t->keepBody && length > 0 && length <= kMaxReserve)
            t->body.reserve(size_t(length));
    } else if (HeaderValue(data, n, "Transfer-Encoding", &value)) {
        t->chunked = strcasestr(value.c_str(), "chunked") != nullptr;
    } else if (HeaderValue(data, n, "ETag", &value)) {
        t->etag = value;
    } else if (HeaderValue(data, n, "Last-Modified", &value)) {
        t->lastModified = value;
    } else if (HeaderValue(data, n, "Content-Range", &value)) {
        long long first = -1;
        if (std::sscanf(value.c_str(), "bytes %lld-", &first) == 1)
            t->rangeStart = first;
    }
    return n;
}

int OnConnected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // The read time-out counts from here; before it, the connect time-out rules.
    t->connected = true;
    t->lastByte = SteadyClock::now();
    return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->generation->stopped.load())
        return 1;
    if (t->deadline > 0 && host::Clock::Get().now() >= t->deadline) {
        t->pastDeadline = true;
        return 1;
    }
    // curl's own low-speed check averages over a window and fires late; this is "no byte for N s".
    if (t->connected && t->readTimeout > 0 &&
        SteadyClock::now() - t->lastByte >= std::chrono::seconds(t->readTimeout)) {
        t->idle = true;
        return 1;
    }
    return 0;
}

// Sets every option of one hop; `t` must stay where it is until the hop ends.
void Configure(CURL* curl, Transfer& t, const std::string& url, const HttpOptions& options,
               const std::string& ca, int connectTimeout) {
    const std::vector<std::string>& headers = options.headers;
    // Reset keeps the connection cache, so requests to one server reuse their connection.
    Curl().curl_easy_reset(curl);
    Curl().curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    Curl().curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    Curl().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Curl().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Loopback never goes through a proxy named in the environment.
    Curl().curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Redirects are followed by the caller, where each hop's scheme can be checked.
    Curl().curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errorText);
    // Fewer, larger writes into the body for big downloads.
    Curl().curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBuffer);
    if (!options.postBody.empty()) {
        Curl().curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(options.postBody.size()));
        Curl().curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, options.postBody.c_str());
    }
    if (connectTimeout > 0)
        Curl().curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(connectTimeout));
    if (!ca.empty())
        Curl().curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    for (const std::string& line : headers)
        t.headers = Curl().curl_slist_append(t.headers, line.c_str());
    // A body goes at once: no wait for a "100 Continue" that many servers never send.
    if (!options.postBody.empty())
        t.headers = Curl().curl_slist_append(t.headers, "Expect:");
    if (t.headers)
        Curl().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t.headers);
    Curl().curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    Curl().curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    Curl().curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    Curl().curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    Curl().curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
    Curl().curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
    Curl().curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    Curl().curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    Curl().curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
}

std::string TransportReason(CURLcode code, const Transfer& t, long long length, int connectTimeout) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return "connection refused";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "host not found";
        case CURLE_OPERATION_TIMEDOUT:
            return "time-out after " + std::to_string(connectTimeout) + " s";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return "TLS verification failed";
        case CURLE_SSL_CONNECT_ERROR:
            return "TLS handshake failed";
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            if (t.keepBody && t.connected) {
                return "body cut at " + std::to_string(t.bodySize()) + " of " +
                       (length >= 0 ? std::to_string(length) : std::string("an unknown number of")) +
                       " bytes";
            }
            break;
        default:
            break;
    }
    return t.errorText[0] ? t.errorText : Curl().curl_easy_strerror(code);
}

// Fills `response` for a hop that ended without a whole answer.
void ConcludeBroken(CURLcode code, Transfer& t, long status, long long length, const Generation& gen,
                    int connectTimeout, HttpResponse& response) {
    if (t.overLimit) {
        // Nothing of it is kept: a body past its bound never becomes a whole one.
        response.overLimit = true;
        response.error = "body past " + std::to_string(t.maxBytes) + " bytes";
        response.reason = response.error;
        return;
    }
    if (t.pastDeadline) {
        response.pastDeadline = true;
        response.error = "deadline passed";
        response.reason = response.error;
    } else if (t.idle) {
        response.error = "no data for " + std::to_string(t.readTimeout) + " seconds";
        response.reason = "time-out after " + std::to_string(t.readTimeout) + " s";
    } else if (gen.stopped.load()) {
        response.error = "shut down";
        response.reason = response.error;
    } else {
        response.error = t.errorText[0] ? t.errorText : Curl().curl_easy_strerror(code);
        response.reason = TransportReason(code, t, length, connectTimeout);
    }
    // What did arrive of a body that broke off can be resumed from.
    if (status >= 200 && status < 300 && t.keepBody && t.bodySize() > 0) {
        response.cutBody = std::move(t.body);
        response.fileBytes = t.bodyFile.empty() ? 0 : t.written;
        response.rangeAnswered = status == 206;
        response.rangeStart = t.rangeStart;
    }
}

// Ends one hop: fills `response`, or sets `next` to the redirect target and returns false.
bool Conclude(CURL* curl, CURLcode code, Transfer& t, const std::string& url, int hop,
              const HttpOptions& options, const Generation& gen, int connectTimeout, HttpResponse& response,
              std::string& next) {
    const bool requireLength = options.requireLength;
    long status = 0;
    Curl().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    curl_off_t length = -1;
    Curl().curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response.contentLength = length;
    response.validator = !t.etag.empty() ? t.etag : t.lastModified;
    // Closed before the answer is handed over, so the caller finds every byte in the file.
    t.closeFile();
    if (!t.fileError.empty() && t.keepBody) {
        response.fileError = t.fileError;
        response.error = "cannot write " + t.bodyFile + ": " + t.fileError;
        response.reason = response.error;
        response.rangeAnswered = status == 206;
        response.rangeStart = t.rangeStart;
        return true;
    }
    if (code != CURLE_OK) {
        ConcludeBroken(code, t, status, length, gen, connectTimeout, response);
        return true;
    }
    char* location = nullptr;
    Curl().curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location) {
        if (!options.postBody.empty()) {
            response.error = "redirect of a POST refused";
        } else if (hop == kMaxRedirects) {
            response.error = "too many redirects";
        } else if (IsHttps(url) && !IsHttps(location)) {
            response.error = "redirect from https to another scheme refused";
        } else {
            next = location;
            return false;
        }
        response.reason = response.error;
        return true;
    }
    if (status >= 200 && status < 300) {
        long version = 0;
        Curl().curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
        bool http1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
        if (requireLength && http1 && length < 0 && !t.chunked) {
            response.error = "body without a length";
            response.reason = "body without Content-Length or chunking refused";
            return true;
        }
        response.succeeded = true;
        response.body = std::move(t.body);
        response.fileBytes = t.bodyFile.empty() ? 0 : t.written;
        response.rangeAnswered = status == 206;
        response.rangeStart = t.rangeStart;
    } else {
        response.error = "HTTP status " + std::to_string(status);
        response.reason = response.error;
    }
    return true;
}

}  // namespace

HttpResponse HttpClient::State::fetch(CURL* curl, const Queued& request, const std::string& ca,
                                      const Generation& gen) {
    HttpResponse response;
    std::string url = request.request.url;
    for (int hop = 0;; ++hop) {
        Transfer t;
        t.generation = &gen;
        t.curl = curl;
        t.readTimeout = readTimeout.load();
        t.bodyFile = request.options.bodyFile;
        t.maxBytes = request.options.maxBytes;
        t.deadline = request.options.deadline;
        int connect = connectTimeout.load();
        Configure(curl, t, url, request.options, ca, connect);
        CURLcode code = Curl().curl_easy_perform(curl);
        std::string next;
        if (Conclude(curl, code, t, url, hop, request.options, gen, connect, response, next))
            return response;
        url = next;
    }
}

void HttpClient::State::laneEnded(const std::string& lane, std::shared_ptr<Delivery> ready) {
    if (auto found = laneOutstanding.find(lane); found != laneOutstanding.end() && --found->second == 0)
        laneOutstanding.erase(found);
    if (ready)
        laneReady[lane].push_back(std::move(ready));
    laneArrived.notify_all();
}

void HttpClient::State::laneDelivered(const std::shared_ptr<Delivery>& delivery) {
    MutexLock lock(mutex);
    auto found = laneReady.find(delivery->lane);
    if (found == laneReady.end())
        return;
    std::deque<std::shared_ptr<Delivery>>& ready = found->second;
    ready.erase(std::remove(ready.begin(), ready.end(), delivery), ready.end());
    if (ready.empty())
        laneReady.erase(found);
}

void HttpClient::State::post(std::shared_ptr<Delivery> delivery, Generation& gen) {
    if (gen.stopped.load()) {
        MutexLock lock(mutex);
        if (!delivery->lane.empty())
            laneEnded(delivery->lane, nullptr);
        const bool counted = !delivery->background;
        orphans.push_back(std::move(delivery));
        if (counted)
            gen.transferring--;
        return;
    }
    const bool counted = !delivery->background;
    if (!delivery->lane.empty()) {
        // Kept for deliverLane as well; whichever runs it first delivers it, on the main thread.
        {
            MutexLock lock(mutex);
            laneEnded(delivery->lane, delivery);
        }
        Scheduler::Get().performOnMainThread([this, delivery = std::move(delivery)] {
            laneDelivered(delivery);
            delivery->deliver();
        });
        if (counted)
            gen.transferring--;
        return;
    }
    // Moved, not copied: once posted, the network thread holds no reference, so the callback
    // and what it holds are always released on the main thread.
    Scheduler::Get().performOnMainThread([delivery = std::move(delivery)] { delivery->deliver(); });
    // Only after the post: whoever waits for this count then finds the response queued for
    // the next frame.
    if (counted)
        gen.transferring--;
}

bool HttpClient::State::refuseWithoutCurl(HttpRequest& request, const HttpOptions& options) {
    std::string why;
    if (CurlLibrary::Load(&why))
        return false;
    std::shared_ptr<Generation> gen;
    {
        MutexLock lock(mutex);
        ensureGeneration();
        gen = generation;
        gen->pending++;
        if (!options.background)
            gen->transferring++;
    }
    std::shared_ptr<Delivery> delivery = MakeDelivery(gen, request, Refused(why));
    delivery->background = options.background;
    post(std::move(delivery), *gen);
    return true;
}

void HttpClient::State::run(std::shared_ptr<Generation> gen) {
    CURL* curl = Curl().curl_easy_init();
    for (;;) {
        Queued request;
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
        HttpResponse response = curl ? fetch(curl, request, ca, *gen) : Refused("no transfer handle");
        std::shared_ptr<Delivery> delivery = MakeDelivery(gen, request.request, std::move(response));
        delivery->background = request.options.background;
        post(std::move(delivery), *gen);
        if (gen->stopped.load())
            break;
    }
    if (curl)
        Curl().curl_easy_cleanup(curl);
}

namespace {

// One request of the concurrent path while it is in flight.
struct Flight {
    Queued request;
    std::string url;  // of the current hop
    int hop = 0;
    std::unique_ptr<Transfer> transfer;
};

// Lane admission: how many requests of each lane are in flight. Only the concurrent thread uses it.
class Lanes {
  public:
    // True, and the request counted in flight, when its lane has room; a request without a lane
    // always has.
    bool admit(const HttpOptions& options) {
        if (options.lane.empty())
            return true;
        size_t& inFlight = inFlight_[options.lane];
        if (inFlight >= std::max<size_t>(options.laneLimit, 1))
            return false;
        ++inFlight;
        return true;
    }
    // An admitted request has ended.
    void release(const HttpOptions& options) {
        if (options.lane.empty())
            return;
        if (auto found = inFlight_.find(options.lane); found != inFlight_.end() && --found->second == 0)
            inFlight_.erase(found);
    }

  private:
    std::map<std::string, size_t> inFlight_;
};

// Easy handles of ended requests, kept for the next ones: their connections stay warm in the
// multi handle's cache either way, and a handle costs an allocation. Only the concurrent thread
// uses it.
class HandlePool {
  public:
    HandlePool() = default;
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;
    ~HandlePool() { clear(); }

    // A spare handle, else a new one; null when none can be made.
    CURL* take() {
        if (spare_.empty())
            return Curl().curl_easy_init();
        CURL* curl = spare_.back();
        spare_.pop_back();
        return curl;
    }
    // `curl` is no longer in a multi handle.
    void give(CURL* curl) { spare_.push_back(curl); }
    void clear() {
        for (CURL* curl : spare_)
            Curl().curl_easy_cleanup(curl);
        spare_.clear();
    }

  private:
    std::vector<CURL*> spare_;
};

}  // namespace

// The concurrent thread's requests in flight, by easy handle, with the lanes and the handle pool
// they use. Only that thread touches it.
class HttpClient::State::Flights {
  public:
    Flights(State& state, std::shared_ptr<Generation> gen, CURLM* multi)
        : state_(state), gen_(std::move(gen)), multi_(multi) {}

    // Starts the queued requests that the overall limit and their lanes let in, in the order sent;
    // the requests of a full lane wait in place, so each lane keeps its own order.
    void admit() EXCLUDES(state_.mutex);
    // Ends the hops the multi handle has finished: a redirect starts the next hop, anything else
    // is delivered. True when a request ended, which may have freed a slot.
    bool collect() EXCLUDES(state_.mutex);
    // At shutdown: the callbacks of the transfers cut short go to the shutdown's thread, and the
    // multi handle is no longer woken by sends.
    void abandon() EXCLUDES(state_.mutex);

  private:
    // Sets up the flight's current hop on `curl` and adds it to the multi handle.
    void start(std::unique_ptr<Flight> flight, CURL* curl);
    // True when the request ended with this hop (and was delivered).
    bool finish(CURL* curl, CURLcode code) EXCLUDES(state_.mutex);
    void deliver(std::unique_ptr<Flight> flight, HttpResponse response) EXCLUDES(state_.mutex);

    State& state_;
    std::shared_ptr<Generation> gen_;
    CURLM* multi_;
    std::string ca_;  // as set when the last requests were admitted
    std::map<CURL*, std::unique_ptr<Flight>> inFlight_;
    Lanes lanes_;
    HandlePool pool_;
};

void HttpClient::State::Flights::admit() {
    std::vector<std::unique_ptr<Flight>> taken;
    {
        MutexLock lock(state_.mutex);
        ca_ = state_.caFile;
        for (auto it = state_.concurrentQueue.begin();
             it != state_.concurrentQueue.end() && inFlight_.size() + taken.size() < kMaxConcurrent;) {
            if (!lanes_.admit(it->options)) {
                ++it;
                continue;
            }
            auto flight = std::make_unique<Flight>();
            flight->request = std::move(*it);
            it = state_.concurrentQueue.erase(it);
            flight->url = flight->request.request.url;
            taken.push_back(std::move(flight));
        }
    }
    for (auto& flight : taken) {
        if (CURL* curl = pool_.take())
            start(std::move(flight), curl);
        else
            deliver(std::move(flight), Refused("no transfer handle"));
    }
}

void HttpClient::State::Flights::start(std::unique_ptr<Flight> flight, CURL* curl) {
    flight->transfer = std::make_unique<Transfer>();
    Transfer& t = *flight->transfer;
    t.generation = gen_.get();
    t.curl = curl;
    t.readTimeout = state_.readTimeout.load();
    t.bodyFile = flight->request.options.bodyFile;
    t.maxBytes = flight->request.options.maxBytes;
    t.deadline = flight->request.options.deadline;
    Configure(curl, t, flight->url, flight->request.options, ca_, state_.connectTimeout.load());
    Curl().curl_multi_add_handle(multi_, curl);
    inFlight_[curl] = std::move(flight);
}

bool HttpClient::State::Flights::collect() {
    int left = 0;
    bool ended = false;
    while (CURLMsg* msg = Curl().curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && finish(msg->easy_handle, msg->data.result))
            ended = true;
    }
    return ended;
}

bool HttpClient::State::Flights::finish(CURL* curl, CURLcode code) {
    Curl().curl_multi_remove_handle(multi_, curl);
    auto found = inFlight_.find(curl);
    if (found == inFlight_.end())
        return false;
    std::unique_ptr<Flight> flight = std::move(found->second);
    inFlight_.erase(found);
    HttpResponse response;
    std::string next;
    bool done = Conclude(curl, code, *flight->transfer, flight->url, flight->hop, flight->request.options,
                         *gen_, state_.connectTimeout.load(), response, next);
    flight->transfer.reset();
    if (!done) {
        flight->url = next;
        flight->hop++;
        start(std::move(flight), curl);
        return false;
    }
    pool_.give(curl);
    deliver(std::move(flight), std::move(response));
    return true;
}

void HttpClient::State::Flights::deliver(std::unique_ptr<Flight> flight, HttpResponse response) {
    lanes_.release(flight->request.options);
    if (flight->request.options.arrived)
        flight->request.options.arrived(response);
    std::shared_ptr<Delivery> delivery = MakeDelivery(gen_, flight->request.request, std::move(response));
    delivery->lane = flight->request.options.lane;
    delivery->background = flight->request.options.background;
    state_.post(std::move(delivery), *gen_);
}

void HttpClient::State::Flights::abandon() {
    {
        MutexLock lock(state_.mutex);
        state_.multi = nullptr;
        for (auto& [curl, flight] : inFlight_) {
            state_.orphans.push_back(MakeDelivery(gen_, flight->request.request, {}));
            if (!flight->request.options.background)
                gen_->transferring--;
        }
    }
    for (auto& [curl, flight] : inFlight_) {
        Curl().curl_multi_remove_handle(multi_, curl);
        flight->transfer.reset();
        Curl().curl_easy_cleanup(curl);
    }
    inFlight_.clear();
    pool_.clear();
}

void HttpClient::State::runConcurrent(std::shared_ptr<Generation> gen) {
    CURLM* handle = Curl().curl_multi_init();
    if (handle) {
        Curl().curl_multi_setopt(handle, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    }
    {
        MutexLock lock(mutex);
        multi = handle;
    }
    Flights flights(*this, gen, handle);
    while (handle && !gen->stopped.load()) {
        flights.admit();
        int running = 0;
        Curl().curl_multi_perform(handle, &running);
        bool ended = flights.collect();
        if (gen->stopped.load())
            break;
        // A slot that ended may free a request waiting in the queue: take it before polling.
        if (ended)
            continue;
        // Wakes for network events, a send (curl_multi_wakeup) or a shutdown.
        Curl().curl_multi_poll(handle, nullptr, 0, 1000, nullptr);
    }
    flights.abandon();
    if (handle)
        Curl().curl_multi_cleanup(handle);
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

void HttpClient::Prepare() {
    CurlLibrary::LoadSoon();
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

void HttpClient::send(HttpRequest request, HttpOptions options) {
    State& s = *state_;
    if (s.refuseWithoutCurl(request, options))
        return;
    MutexLock lock(s.mutex);
    if (!s.thread.joinable()) {
        s.ensureGeneration();
        s.thread = std::thread([&s, gen = s.generation] { s.run(gen); });
    }
    s.generation->pending++;
    if (!options.background)
        s.generation->transferring++;
    s.queue.push_back({std::move(request), std::move(options)});
    s.wake.notify_one();
}

void HttpClient::sendConcurrent(HttpRequest request, HttpOptions options) {
    State& s = *state_;
    if (s.refuseWithoutCurl(request, options))
        return;
    MutexLock lock(s.mutex);
    if (!s.concurrentThread.joinable()) {
        s.ensureGeneration();
        s.concurrentThread = std::thread([&s, gen = s.generation] { s.runConcurrent(gen); });
    }
    s.generation->pending++;
    if (!options.background)
        s.generation->transferring++;
    if (!options.lane.empty())
        s.laneOutstanding[options.lane]++;
    s.concurrentQueue.push_back({std::move(request), std::move(options)});
    if (s.multi)
        Curl().curl_multi_wakeup(s.multi);
}

size_t HttpClient::deliverLane(const std::string& lane, double waitSeconds) {
    State& s = *state_;
    std::deque<std::shared_ptr<Delivery>> ready;
    {
        UniqueLock lock(s.mutex);
        const auto until =
            SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(std::max(waitSeconds, 0.0)));
        while (s.laneReady.find(lane) == s.laneReady.end() &&
               s.laneOutstanding.find(lane) != s.laneOutstanding.end()) {
            if (s.laneArrived.wait_until(lock.native(), until) == std::cv_status::timeout)
                break;
        }
        if (auto found = s.laneReady.find(lane); found != s.laneReady.end()) {
            ready.swap(found->second);
            s.laneReady.erase(found);
        }
    }
    // Outside the lock: a callback may send the lane's next requests.
    for (const std::shared_ptr<Delivery>& delivery : ready)
        delivery->deliver();
    return ready.size();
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
    if (!s.thread.joinable() && !s.concurrentThread.joinable())
        return;
    // Also ends the transfers in flight at their next progress call.
    s.generation->stopped = true;
    std::deque<Queued> dropped;
    dropped.swap(s.queue);
    std::deque<Queued> droppedConcurrent;
    droppedConcurrent.swap(s.concurrentQueue);
    s.wake.notify_all();
    if (s.multi)
        Curl().curl_multi_wakeup(s.multi);
    std::thread thread = std::move(s.thread);
    std::thread concurrentThread = std::move(s.concurrentThread);
    lock.unlock();
    if (thread.joinable())
        thread.join();
    if (concurrentThread.joinable())
        concurrentThread.join();
    lock.lock();
    std::vector<std::shared_ptr<Delivery>> orphans;
    orphans.swap(s.orphans);
    // The generation's lanes are silenced with it; their posted tasks find it stopped.
    std::map<std::string, std::deque<std::shared_ptr<Delivery>>> laneReady;
    laneReady.swap(s.laneReady);
    s.laneOutstanding.clear();
    lock.unlock();
    // Dropped callbacks are destroyed here, on this thread, outside the lock, and never called.
}

}  // namespace host
