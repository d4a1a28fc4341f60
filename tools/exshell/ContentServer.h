// A static HTTP server over one folder, for published content trees. Used by `exshell serve`, the
// demo and the tests. start() and stop() from one thread; requests are served on its own threads,
// one per open connection (up to kMaxConnections at once).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace exshell {

class ContentServer {
  public:
    // Receives one line per request ("GET /path 200 1234"), on a server thread.
    using LogFn = std::function<void(const std::string& line)>;

    // How long a request may take to arrive, from the connection's start (or, on a kept-alive
    // connection, from the request's first byte) to its last byte. A client that sends part of a
    // request and stops is cut off then; until then it holds only its own connection's thread.
    static constexpr int kRequestSeconds = 5;
    // Connections served side by side; more wait for a free thread.
    static constexpr int kMaxConnections = 256;

    ContentServer();
    ~ContentServer();  // stops the server
    ContentServer(const ContentServer&) = delete;
    ContentServer& operator=(const ContentServer&) = delete;

    // A network as players have it, for a team to watch its loading page on a slow or flaky line.
    // Requests are counted over all connections, in the order they reach the server.
    struct Network {
        std::chrono::milliseconds latency{0};  // each request waits this long before its answer
        long bytesPerSecond = 0;               // bodies are paced to this bandwidth; 0: no pacing
        long failEvery = 0;  // every Nth request is answered 503 with an empty body; 0: never
        long cutEvery = 0;   // every Nth body stops at half its length and the connection closes
    };

    // Replaces kRequestSeconds; before start().
    void setRequestTimeLimit(std::chrono::milliseconds limit);
    // Before start(); without it the server answers at once and in full.
    void setNetwork(const Network& network);

    // A request the server answers itself at a fixed path, where no file of the folder has that
    // name. The handler runs on a server thread (several at once: it guards its own state) with
    // the request's body, at most kMaxPostBytes (a longer one is answered 413 unread).
    struct Reply {
        int status = 200;
        std::string type = "text/plain";
        std::string body;
    };
    using Route = std::function<Reply(const std::string& body)>;
    static constexpr size_t kMaxPostBytes = 16 * 1024;
    // Before start(). `method` is "GET" or "POST".
    void route(const std::string& method, const std::string& path, Route handler);
    // Serves the files inside `dir` at "/" on host:port (port 0 picks a free one; port() tells
    // which); a link that leads out of `dir` is answered 404, as a missing file. False with the
    // reason in `why` (which may be null) when the folder is missing or the address cannot be
    // bound. A file's body is read from the file while it is sent: one that shrinks meanwhile
    // ends its body early (the connection closes before the announced length); one removed or
    // replaced by a rename meanwhile is sent whole as it was opened.
    bool start(const std::string& dir, const std::string& host, int port, LogFn log, std::string* why);
    // Blocks until stop() is called from elsewhere (a signal handler thread, another thread).
    void wait();
    void stop();
    // The bound port once start() succeeded, else 0.
    int port() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace exshell
