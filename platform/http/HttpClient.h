// The HTTP client: one per process, with its own network thread that works its queue one request
// at a time in the order sent, and a second one for requests sent concurrently (several in flight
// over reused connections, completing in any order). Every response callback runs on the main
// thread (posted through the scheduler), exactly once per request.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace host {

struct HttpResponse {
    // Empty on any transport failure and for a status that is not 2xx.
    std::vector<char> body;
    long status = 0;         // HTTP status, 0 when none arrived
    bool succeeded = false;  // a 2xx response arrived whole
    std::string error;       // why it failed, for logs
    // Why it failed in words a log reader knows ("connection refused", "host not found",
    // "time-out after 2 s", "TLS verification failed", "body cut at N of M bytes", "HTTP status
    // 404", ...); empty when it succeeded.
    std::string reason;
    long long contentLength = -1;  // as announced, -1 when none
    bool rangeAnswered = false;    // 206: the body is the part asked for with a Range header
    long long rangeStart = -1;     // first byte of that part, from Content-Range
    // The validator to resume with: the ETag, else the Last-Modified date; "" when none.
    std::string validator;
    // The bytes of a 2xx body that broke off before its end; `body` stays empty then.
    std::vector<char> cutBody;
    // With HttpOptions::bodyFile: the bytes of the 2xx body written to the file, whole when
    // `succeeded`, else those that came before the cut (0 when none came); `body` and `cutBody`
    // stay empty then.
    size_t fileBytes = 0;
    // Why the body file could not be written ("" when it could), also in `reason`.
    std::string fileError;
    // The 2xx body was refused at HttpOptions::maxBytes (announced longer, or cut there); nothing
    // of it is kept, neither in `cutBody` nor in `fileBytes`.
    bool overLimit = false;
    // The transfer was ended at HttpOptions::deadline; what came is kept as for any cut.
    bool pastDeadline = false;
};

struct HttpRequest {
    std::string url;  // GET, or POST with HttpOptions::postBody
    std::function<void(const HttpResponse&)> callback;
};

struct HttpOptions {
    // Extra request header lines ("Range: bytes=10-").
    std::vector<std::string> headers;
    // Refuses an HTTP/1 body that has neither a length nor chunking: its end cannot be told from
    // a cut.
    bool requireLength = false;
    // Concurrent path only: the requests of one non-empty lane keep at most `laneLimit` (at least
    // 1) of them in flight; the rest wait in the order sent, and the network thread starts the
    // next one as soon as one ends, without a round trip through the main thread.
    std::string lane;
    size_t laneLimit = 0;
    // Concurrent path only (may be empty): runs on the network thread as soon as the request has
    // ended, with its response, before that response is posted to the main thread. It lets a
    // worker take a finished body file without a round trip through the frames; it must be quick
    // and must touch nothing that belongs to the main thread.
    std::function<void(const HttpResponse&)> arrived;
    // When set, a 2xx body goes to this file as it arrives rather than into memory, so a large
    // one never sits in memory whole. The file is made or emptied when such a body starts; other
    // answers leave it alone. Written on a network thread without a flush: the caller flushes
    // what must survive.
    std::string bodyFile;
    // The most bytes a 2xx body may have (0: no bound). One announced longer is refused before
    // its first byte, one that runs on is cut at the bound, so neither memory nor the body file
    // grows past it.
    unsigned long long maxBytes = 0;
    // Engine time (host::Clock::now) at which the transfer ends, whatever it is doing; 0 for
    // none. Checked on the network thread at least once a second.
    double deadline = 0;
    // When not empty, the request is a POST of these bytes (the caller names their type in
    // `headers`). Its redirects are not followed: the answer is a failure, so the body never goes
    // on to an address the caller did not name.
    std::string postBody;
    // Not counted by transferring(), so the virtual-time driver never waits for it, and not shown
    // to the observer: for a request no start depends on (a report to a collector that may be
    // slow or down).
    bool background = false;
};

class HttpClient {
  public:
    static HttpClient& Get();
    // Any thread. Opens what requests need on a thread of its own and returns at once, for a caller
    // that knows a request comes soon; the first send then waits only for what is left of it.
    static void Prepare();

    // Process-wide time-outs in seconds. The read time-out is "no byte for that long".
    void setConnectTimeout(int seconds);
    void setReadTimeout(int seconds);
    // CA bundle that HTTPS servers are verified against instead of the system's (tests); "" for the
    // system's. Verification itself always stays on.
    void setCaFile(const std::string& path);

    // Main thread. Queues the request and returns at once.
    void send(HttpRequest request, HttpOptions options = {});
    // Any thread. Queues the request for the concurrent path, which keeps up to kMaxConcurrent
    // requests in flight at once; callers bound their own share with a lane. Completion order is
    // free.
    static constexpr size_t kMaxConcurrent = 32;
    void sendConcurrent(HttpRequest request, HttpOptions options = {});
    // Main thread. Runs now, in the order they ended, the callbacks of the lane's requests whose
    // response has arrived but was not delivered yet (each still runs exactly once: the frame's
    // delivery then skips it). When none has arrived while some of the lane are queued or in
    // flight, first waits up to `waitSeconds` of real time for one. Returns how many ran; 0 when
    // none arrived in time or the lane has nothing outstanding. Lets a caller with a time budget
    // take a lane's responses within its frame instead of one frame later.
    size_t deliverLane(const std::string& lane, double waitSeconds);
    // Requests queued or in flight whose callback has not run yet.
    size_t pending() const;
    // Any thread. Requests queued or in flight whose response has not been handed to the main
    // thread yet; the host's virtual-time driver waits for none to be left before a frame.
    size_t transferring() const;
    // Main thread. `observer` (may be empty) sees every response but those of background
    // requests just before its callback; the host program reports downloads with it.
    using Observer = std::function<void(const std::string& url, const HttpResponse&)>;
    void setObserver(Observer observer);
    // Stops the network threads and ends the transfers in flight; queued requests and responses not yet
    // delivered are dropped without callbacks. A later send starts a new network thread. Also run at
    // process exit.
    void shutdown();

  private:
    HttpClient();
    struct State;
    State* state_;
};

}  // namespace host
