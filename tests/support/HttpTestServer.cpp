#include "support/HttpTestServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support {

HttpFault HttpFault::NotFound(std::string body) {
    return WithStatus(404, std::move(body));
}

HttpFault HttpFault::WithStatus(int status, std::string body) {
    HttpFault f;
    f.kind = Kind::Status;
    f.status = status;
    f.body = std::move(body);
    return f;
}

HttpFault HttpFault::EmptyOk() {
    HttpFault f;
    f.kind = Kind::EmptyOk;
    f.status = 200;
    return f;
}

HttpFault HttpFault::DropMidBody(size_t afterBytes) {
    HttpFault f;
    f.kind = Kind::DropMidBody;
    f.afterBytes = afterBytes;
    return f;
}

HttpFault HttpFault::Stall(double seconds, size_t afterBytes) {
    HttpFault f;
    f.kind = Kind::Stall;
    f.seconds = seconds;
    f.afterBytes = afterBytes;
    return f;
}

HttpFault HttpFault::StallHeaders(double seconds) {
    HttpFault f;
    f.kind = Kind::StallHeaders;
    f.seconds = seconds;
    return f;
}

HttpFault HttpFault::SlowBody(size_t pieceBytes, double pauseSeconds) {
    HttpFault f;
    f.kind = Kind::SlowBody;
    // A piece has at least one byte, since a size of 0 would never advance the body.
    f.pieceBytes = std::max<size_t>(pieceBytes, 1);
    f.seconds = pauseSeconds;
    return f;
}

HttpFault HttpFault::Redirect(std::string location, int status) {
    HttpFault f;
    f.kind = Kind::Redirect;
    f.status = status;
    f.location = std::move(location);
    return f;
}

HttpFault HttpFault::Endless(unsigned long long announced) {
    HttpFault f;
    f.kind = Kind::Endless;
    f.status = 200;
    f.announced = announced;
    return f;
}

// Works on a copy, so it can be chained onto the functions above. With n = 2, two requests get the
// fault and the third is served normally; a count of 0 or less is not counted down, and the fault
// stays until cleared or replaced.
HttpFault HttpFault::Times(int n) const {
    HttpFault f = *this;
    f.times = n;
    return f;
}

namespace {

// The most one call of the content provider reads and sends, which bounds its buffer whatever the
// file's size.
constexpr size_t kPiece = 64 * 1024;

// Maps a request path onto the served folder; refuses anything that climbs out of it.
bool LocalPath(const std::string& root, const std::string& path, std::string& out) {
    if (path.empty() || path[0] != '/')
        return false;
    std::stringstream parts(path.substr(1));
    std::string part;
    while (std::getline(parts, part, '/')) {
        // Whole segments are compared, so a name such as a..b is still served.
        if (part == "..")
            return false;
    }
    // The root already ends in a slash, so the leading one of the path is dropped: root www/ and
    // path /a/b.txt give www/a/b.txt.
    out = root + path.substr(1);
    return true;
}

// The server library keeps an idle kept-alive connection open for up to a second after a stop.
// Shutting down every socket of this process whose local port is the server's ends them at once.
void ShutdownConnections(int port) {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds)
        return;
    while (dirent* e = readdir(fds)) {
        int fd = std::atoi(e->d_name);
        // Leaves out the standard streams and the descriptor of this listing. The entries "." and
        // ".." go too, as atoi turns them into 0.
        if (fd <= 2 || fd == dirfd(fds))
            continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        // Fails for descriptors that are not sockets, which skips open files and pipes.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            continue;
        int local = 0;
        if (addr.ss_family == AF_INET)
            local = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        if (addr.ss_family == AF_INET6)
            local = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        // A client in the same process has the server's port as its remote port, so its own socket
        // does not match. The socket is shut down rather than closed because the library still
        // owns the descriptor and will close it.
        if (local == port)
            shutdown(fd, SHUT_RDWR);
    }
    closedir(fds);
}

}  // namespace

struct HttpTestServer::Impl {
    std::string root;
    HttpTls tls;

    mutable std::mutex mutex;
    std::condition_variable wake;  // ends pauses early when the server stops
    bool stopping = false;
    std::map<std::string, int> counts;
    // Targets keep the query string, whereas counts is keyed by the path alone.
    std::vector<std::string> targets;
    std::vector<std::string> ranges;
    int total = 0;
    std::map<std::string, HttpFault> faults;
    bool keepAlive = true;
    bool ignoreRange = false;
    int inFlight = 0;
    int maxInFlight = 0;
    // 0 until the first successful start, then kept so that a restart has the same address.
    int port = 0;

    std::unique_ptr<httplib::Server> server;
    std::thread thread;

    // Pauses for `seconds` unless the server stops first; false when it stopped.
    bool pause(double seconds) {
        // Waiting releases the mutex, so other requests go on during a pause. The predicate also
        // catches a stop that came before the wait began.
        std::unique_lock<std::mutex> lock(mutex);
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        wake.wait_until(lock, until, [this] { return stopping; });
        return !stopping;
    }

    // Counting the request and using up the fault happen under one lock, so two requests arriving
    // together cannot both take its last use.
    bool takeFault(const std::string& path, const std::string& target, HttpFault& out) {
        std::lock_guard<std::mutex> lock(mutex);
        counts[path]++;
        targets.push_back(target);
        total++;
        auto it = faults.find(path);
        if (it == faults.end())
            return false;
        // Copied before the count is lowered, because the erase below destroys the stored fault.
        out = it->second;
        if (it->second.times > 0 && --it->second.times == 0)
            faults.erase(it);
        return true;
    }

    // The request counts itself: with one already running, a second raises maxInFlight to 2.
    void enter() {
        std::lock_guard<std::mutex> lock(mutex);
        maxInFlight = std::max(maxInFlight, ++inFlight);
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex);
        --inFlight;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        enter();
        // A streamed body is produced after this function returns, so calling leave() here for it
        // would end the request too early.
        bool streaming = serve(req, res);
        if (!streaming)
            leave();
    }

    // Pieces of one byte value until the client goes or the server stops; true, as serve().
    bool serveEndless(httplib::Response& res, unsigned long long announced) {
        res.status = 200;
        auto piece = std::make_shared<std::vector<char>>(kPiece, 'x');
        auto going = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return !stopping;
        };
        if (announced > 0) {
            // The server library counts lengths in size_t: on a 32-bit CPU a length of 4 GiB or
            // more is announced as the most it can say, which is as far past every bound.
            const unsigned long long most = std::numeric_limits<size_t>::max();
            res.set_content_provider(
                static_cast<size_t>(std::min(announced, most)), "application/octet-stream",
                [piece, going](size_t, size_t length, httplib::DataSink& sink) {
                    return going() && sink.write(piece->data(), std::min(length, piece->size()));
                },
                [this](bool) { leave(); });
        } else {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [piece, going](size_t, httplib::DataSink& sink) {
                    return going() && sink.write(piece->data(), piece->size());
                },
                [this](bool) { leave(); });
        }
        return true;
    }

    // True when the response streams from a content provider, whose releaser ends the request.
    bool serve(const httplib::Request& req, httplib::Response& res) {
        // This server answers ranges itself; the library must not cut the answer a second time.
        const_cast<httplib::Request&>(req).ranges.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ranges.push_back(req.get_header_value("Range"));
        }
        HttpFault fault;
        bool faulty = takeFault(req.path, req.target, fault);
        if (faulty && fault.kind == HttpFault::Kind::Status) {
            res.status = fault.status;
            res.set_content(fault.body, "text/html");
            return false;
        }
        if (faulty && fault.kind == HttpFault::Kind::EmptyOk) {
            res.status = 200;
            res.set_header("Content-Length", "0");
            return false;
        }
        if (faulty && fault.kind == HttpFault::Kind::Redirect) {
            res.status = fault.status;
            res.set_header("Location", fault.location);
            return false;
        }
        if (faulty && fault.kind == HttpFault::Kind::Endless)
            return serveEndless(res, fault.announced);
        if (faulty && fault.kind == HttpFault::Kind::StallHeaders) {
            if (!pause(fault.seconds)) {
                res.status = 503;
                return false;
            }
        }

        std::string file;
        std::error_code ec;
        if (!LocalPath(root, req.path, file) || !std::filesystem::is_regular_file(file, ec)) {
            res.status = 404;
            res.set_content("<html>no such file</html>", "text/html");
            return false;
        }
        // Read while sending, so a big file costs no memory and the file is always the current one.
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        size_t size = size_t(std::filesystem::file_size(file, ec));
        if (!*in || ec) {
            res.status = 404;
            res.set_content("<html>unreadable file</html>", "text/html");
            return false;
        }
        res.status = 200;
        if (size == 0) {
            res.set_header("Content-Length", "0");
            return false;
        }
        // The clock's count is a 128-bit integer under libc++, which std::to_string does not take.
        const auto mtime =
            static_cast<long long>(std::filesystem::last_write_time(file, ec).time_since_epoch().count());
        const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(mtime) + "\"";
        res.set_header("ETag", etag);
        size_t first = 0;
        bool ignore = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ignore = ignoreRange;
        }
        unsigned long long from = 0;
        const std::string range = req.get_header_value("Range");
        const std::string ifRange = req.get_header_value("If-Range");
        if (!ignore && std::sscanf(range.c_str(), "bytes=%llu-", &from) == 1 && from < size &&
            (ifRange.empty() || ifRange == etag)) {
            first = size_t(from);
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(size - 1) + "/" + std::to_string(size));
        }
        if (!faulty || fault.kind == HttpFault::Kind::StallHeaders)
            fault = HttpFault{};
        auto paused = std::make_shared<bool>(false);
        // The request stops counting as in flight just before its last bytes go out: a client
        // may send its next request as soon as they arrive, before the releaser below would run.
        auto left = std::make_shared<bool>(false);
        auto leaveOnce = [this, left] {
            if (!*left)
                leave();
            *left = true;
        };
        res.set_content_provider(
            size - first, "application/octet-stream",
            [this, in, fault, paused, first, total = size - first, leaveOnce](size_t offset, size_t length,
                                                                              httplib::DataSink& sink) {
                size_t n = std::min(length, kPiece);
                switch (fault.kind) {
                    case HttpFault::Kind::DropMidBody:
                        if (offset >= fault.afterBytes)
                            return false;
                        n = std::min(n, fault.afterBytes - offset);
                        break;
                    case HttpFault::Kind::Stall:
                        if (!*paused && offset >= fault.afterBytes) {
                            if (!pause(fault.seconds))
                                return false;
                            *paused = true;
                        } else if (!*paused) {
                            n = std::min(n, fault.afterBytes - offset);
                        }
                        break;
                    case HttpFault::Kind::SlowBody:
                        if (offset > 0 && !pause(fault.seconds))
                            return false;
                        n = std::min(n, fault.pieceBytes);
                        break;
                    default:
                        break;
                }
                std::vector<char> piece(n);
                in->seekg(std::streamoff(first + offset));
                if (!in->read(piece.data(), std::streamsize(n)))
                    return false;
                if (offset + n >= total)
                    leaveOnce();
                return sink.write(piece.data(), n);
            },
            [leaveOnce](bool) { leaveOnce(); });
        return true;
    }
};

HttpTestServer::HttpTestServer(std::string root, HttpTls tls) : root_(std::move(root)), impl_(new Impl) {
    // LocalPath appends the request path directly, so a non-empty root must end in a slash.
    if (!root_.empty() && root_.back() != '/')
        root_ += '/';
    impl_->root = root_;
    impl_->tls = std::move(tls);
}

// Handlers refer to Impl and destroying a joinable thread ends the program, so the thread must be
// joined first.
HttpTestServer::~HttpTestServer() {
    stop();
}

bool HttpTestServer::start() {
    Impl& d = *impl_;
    if (running())
        return true;
    std::unique_ptr<httplib::Server> server;
    if (!d.tls.certFile.empty()) {
        auto ssl = std::make_unique<httplib::SSLServer>(d.tls.certFile.c_str(), d.tls.keyFile.c_str());
        if (!ssl->is_valid())
            return false;
        server = std::move(ssl);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.stopping = false;
        // Idle keep-alive connections hold up stop() for this long.
        server->set_keep_alive_timeout(1);
        // Headers and body go out in separate writes; Nagle's delay would hold each response ~40 ms.
        server->set_tcp_nodelay(true);
        // Each connection serves many requests, as a real server's does: closed every few requests,
        // a fast client's new connections would wait for pool threads that idle connections hold.
        server->set_keep_alive_max_count(d.keepAlive ? 1000 : 1);
        // Idle kept-alive connections hold a pool thread each until they time out; a client that
        // opens new ones meanwhile (curl beside the engine's client) must not wait for them.
        server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    }
    server->Get(".*", [&d](const httplib::Request& req, httplib::Response& res) { d.handle(req, res); });

    int port = 0;
    if (d.port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0)
            return false;
    } else {
        // The old socket may linger for a moment after a stop; the port is ours, so retry briefly.
        bool bound = false;
        for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
            bound = server->bind_to_port("127.0.0.1", d.port);
            if (!bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        if (!bound)
            return false;
        port = d.port;
    }
    httplib::Server* raw = server.get();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.port = port;
        d.server = std::move(server);
    }
    d.thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!raw->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void HttpTestServer::stop() {
    Impl& d = *impl_;
    if (!d.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // Set under the mutex, so a handler about to pause either sees the flag or is already
        // waiting when the notification comes.
        d.stopping = true;
    }
    d.wake.notify_all();
    d.server->stop();
    ShutdownConnections(d.port);
    // Joined without holding the mutex, since handlers still need it to finish.
    d.thread.join();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.server.reset();
    d.stopping = false;
}

bool HttpTestServer::running() const {
    return impl_->thread.joinable();
}

int HttpTestServer::port() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->port;
}

// port() takes the lock itself. Before the first successful start the URL carries port 0.
std::string HttpTestServer::url() const {
    return std::string(impl_->tls.certFile.empty() ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port());
}

int HttpTestServer::requestCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

int HttpTestServer::totalRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->total;
}

void HttpTestServer::resetCounts() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->counts.clear();
    impl_->targets.clear();
    impl_->ranges.clear();
    impl_->total = 0;
    // Requests still running will call leave() later, so the peak restarts from their number and
    // not from 0. Faults and switches are left alone.
    impl_->maxInFlight = impl_->inFlight;
}

std::vector<std::string> HttpTestServer::targets() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->targets;
}

// Replaces a fault already set for the path, along with whatever uses it had left.
void HttpTestServer::setFault(const std::string& path, HttpFault fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[path] = std::move(fault);
}

void HttpTestServer::clearFault(const std::string& path) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.erase(path);
}

void HttpTestServer::clearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
}

// Read only in start(), so a change takes effect at the next start.
void HttpTestServer::setKeepAlive(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->keepAlive = on;
}

// Read for each file request, so a change works on a running server.
void HttpTestServer::setIgnoreRange(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->ignoreRange = on;
}

std::vector<std::string> HttpTestServer::ranges() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->ranges;
}

int HttpTestServer::maxInFlight() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->maxInFlight;
}

}  // namespace testing_support
