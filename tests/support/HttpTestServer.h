// A real HTTP server of the tests on loopback, serving the files of one folder, with fault modes per
// path. It runs on threads of its own; every method is safe from any thread. The server owns no
// files: the caller keeps the folder alive while the server runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// What the server does instead of (or while) serving a path's file.
struct HttpFault {
    enum class Kind {
        Status,        // `status` with `body` (e.g. 404 with an error page)
        EmptyOk,       // 200 with no body at all
        DropMidBody,   // announces the whole file, sends `afterBytes`, then closes the connection
        Stall,         // sends `afterBytes` of the file, pauses `seconds`, then sends the rest
        StallHeaders,  // pauses `seconds` before any byte of the response, then serves the file
        SlowBody,      // sends the file in pieces of `pieceBytes` with `seconds` between them
        Redirect,      // `status` (3xx) with a Location header of `location`
        // 200 with a body that never ends (chunked), or that announces `announced` bytes when not
        // 0 and sends them, whether or not the path has a file
        Endless,
    };
    Kind kind = Kind::Status;
    int status = 404;
    std::string body;
    size_t afterBytes = 0;
    double seconds = 0;
    size_t pieceBytes = 1;
    std::string location;
    unsigned long long announced = 0;
    // How many requests the fault applies to; -1 for all of them.
    int times = -1;

    static HttpFault NotFound(std::string body = "<html>not found</html>");
    static HttpFault WithStatus(int status, std::string body);
    static HttpFault EmptyOk();
    static HttpFault DropMidBody(size_t afterBytes);
    static HttpFault Stall(double seconds, size_t afterBytes = 0);
    static HttpFault StallHeaders(double seconds);
    static HttpFault SlowBody(size_t pieceBytes, double pauseSeconds);
    static HttpFault Redirect(std::string location, int status = 302);
    static HttpFault Endless(unsigned long long announced = 0);
    // The same fault for only the next `n` requests of its path.
    HttpFault Times(int n) const;
};

struct HttpTls {
    std::string certFile;  // PEM certificate (chain)
    std::string keyFile;   // PEM private key
};

class HttpTestServer {
  public:
    // Serves `root` (a folder; "/a/b.txt" maps to root + "a/b.txt"). With `tls`, speaks HTTPS.
    explicit HttpTestServer(std::string root, HttpTls tls = {});
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Starts listening on 127.0.0.1: on a free port the first time, on the same port afterwards.
    // Returns false when the port cannot be bound.
    bool start();
    // Stops listening and closes every connection; requests in a stall or a slow body end at once.
    void stop();
    bool restart() {
        stop();
        return start();
    }
    bool running() const;

    int port() const;
    // "http://127.0.0.1:PORT" (or https).
    std::string url() const;
    std::string url(const std::string& path) const { return url() + path; }
    const std::string& root() const { return root_; }

    // Requests received per path (the decoded path without the query), and in all.
    int requestCount(const std::string& path) const;
    int totalRequests() const;
    // The raw request targets (path and query as sent, still percent-encoded), in arrival order.
    std::vector<std::string> targets() const;
    // Clears the counts and the targets.
    void resetCounts();

    void setFault(const std::string& path, HttpFault fault);
    void clearFault(const std::string& path);
    void clearFaults();
    // Without keep-alive every response closes its connection (from the next start on).
    void setKeepAlive(bool on);
    // Files are served with an ETag and honour "Range: bytes=N-" (with If-Range) by a 206, unless
    // told to ignore Range, when they always come whole with 200.
    void setIgnoreRange(bool on);
    // The Range headers received, in arrival order ("" for a request without one).
    std::vector<std::string> ranges() const;
    // The most requests that were being answered at one time since the last resetCounts.
    int maxInFlight() const;

    struct Impl;

  private:
    std::string root_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
