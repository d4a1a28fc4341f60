// The HTTP client: one per process, with its own network thread that works its queue one request
// at a time in the order sent. Every response callback runs on the main thread (posted through the
// scheduler), exactly once per request.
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
};

struct HttpRequest {
    std::string url;  // GET
    std::function<void(const HttpResponse&)> callback;
};

class HttpClient {
  public:
    static HttpClient& Get();

    // Process-wide time-outs in seconds. The read time-out is "no byte for that long".
    void setConnectTimeout(int seconds);
    void setReadTimeout(int seconds);
    // CA bundle that HTTPS servers are verified against instead of the system's (tests); "" for the
    // system's. Verification itself always stays on.
    void setCaFile(const std::string& path);

    // Main thread. Queues the request and returns at once.
    void send(HttpRequest request);
    // Requests queued or in flight whose callback has not run yet.
    size_t pending() const;
    // Any thread. Requests queued or in flight whose response has not been handed to the main
    // thread yet; the host's virtual-time driver waits for none to be left before a frame.
    size_t transferring() const;
    // Main thread. `observer` (may be empty) sees every response just before its callback; the
    // host program reports downloads with it.
    using Observer = std::function<void(const std::string& url, const HttpResponse&)>;
    void setObserver(Observer observer);
    // Stops the network thread and ends the transfer in flight; queued requests and responses not yet
    // delivered are dropped without callbacks. A later send starts a new network thread. Also run at
    // process exit.
    void shutdown();

  private:
    HttpClient();
    struct State;
    State* state_;
};

}  // namespace host
