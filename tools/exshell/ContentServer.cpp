#include "exshell/ContentServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace exshell {

namespace {

using Clock = std::chrono::steady_clock;

// How soon a connection thread that waits on its client notices that the server stops.
constexpr auto kStopSlice = std::chrono::milliseconds(50);

// The listening socket reuses the address (SO_REUSEADDR), so a server restarted on its port
// binds at once beside the closed connections of the one before, which the system keeps for a
// minute; no other server may share the port while one listens on it.
void ReuseAddress(socket_t fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The server library's bind gives no reason when it fails; a bind of our own first tells a busy
// port from one that cannot be had for another reason, with the same address reuse.
bool PortIsFree(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool free = false;
    for (addrinfo* a = found; a && !free; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0)
            continue;
        ReuseAddress(fd);
        free = bind(fd, a->ai_addr, a->ai_addrlen) == 0;
        close(fd);
    }
    freeaddrinfo(found);
    return free;
}

// True once `fd` is ready for `events` (or has failed, which the next call reports); false when
// `deadline` passes first or the server stops (its listening socket is gone).
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<socket_t>& listener) {
    for (;;) {
        if (listener == INVALID_SOCKET)
            return false;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        const auto slice = std::min<Clock::duration>(deadline - now, kStopSlice);
        pollfd p{fd, events, 0};
        const int n =
            ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Sleeps until `until`; false when the server stops first.
bool PauseUntil(Clock::time_point until, const std::atomic<socket_t>& listener) {
    for (;;) {
        if (listener == INVALID_SOCKET)
            return false;
        const auto now = Clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kStopSlice));
    }
}

// Content-Length of a reply's header block, or 0 when it has none.
size_t ContentLength(const std::string& header) {
    static const char kName[] = "\r\ncontent-length:";
    std::string lower(header.size(), '\0');
    std::transform(header.begin(), header.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t at = lower.find(kName);
    if (at == std::string::npos)
        return 0;
    return static_cast<size_t>(std::strtoull(header.c_str() + at + sizeof kName - 1, nullptr, 10));
}

bool Address(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? getpeername(fd, a, &len) : getsockname(fd, a, &len)) != 0)
        return false;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (getnameinfo(a, len, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    ip = host;
    port = std::atoi(service);
    return true;
}

// One connection as the server library reads and writes it. Every read ends at the current
// request's deadline, however the bytes are paced; the library's own stream bounds each read
// alone, so a client that sends a byte now and then would hold its thread for good.
class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(socket_t sock, const std::atomic<socket_t>& listener, Clock::duration writeTimeout)
        : sock_(sock), listener_(listener), writeTimeout_(writeTimeout) {}

    // What the network does to the answer of the request being served; reset for each request.
    struct Shaping {
        long bytesPerSecond = 0;
        bool cut = false;
    };

    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    void shape(const Shaping& shaping) {
        shaping_ = shaping;
        header_.clear();
        inBody_ = false;
        bodySent_ = 0;
        credit_ = 0;
    }
    // Waits out a request's latency; false when the server stops first.
    bool pause(Clock::duration delay) const { return PauseUntil(Clock::now() + delay, listener_); }
    // A read ran into the deadline: the request did not arrive in time.
    bool late() const { return late_; }
    // Bytes of a pipelined next request may already have been read.
    bool hasBuffered() const { return begin_ < end_; }

    bool is_readable() const override {
        return hasBuffered() || WaitFor(sock_, POLLIN, deadline_, listener_);
    }
    bool is_writable() const override {
        if (!WaitFor(sock_, POLLOUT, Clock::now() + writeTimeout_, listener_))
            return false;
        // A peer that has gone shows as readable with nothing to read.
        pollfd p{sock_, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0)
            return true;
        char byte;
        return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (!hasBuffered()) {
            if (!WaitFor(sock_, POLLIN, deadline_, listener_)) {
                late_ = true;
                return -1;
            }
            ssize_t n;
            do {
                n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    // A body that leaves as it is sent: not paced, not cut.
    bool unshaped() const { return shaping_.bytesPerSecond <= 0 && !shaping_.cut; }

    // Sends `length` bytes of the open file `fd` from `offset` straight from the file to the
    // client (the bytes never pass through this process). False when the client or the server
    // goes first, or when the file ends before them (it shrank while being served).
    bool sendFile(int fd, off_t offset, size_t length) {
        while (length > 0) {
            if (!is_writable())
                return false;
            ssize_t n;
            do {
                n = ::sendfile(sock_, fd, &offset, length);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return false;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    // The library counts a body's progress only by the bytes written through it: the next
    // `size` bytes it writes are taken as sent already, by sendFile().
    void credit(size_t size) { credit_ += size; }

    ssize_t write(const char* ptr, size_t size) override {
        if (credit_ > 0) {
            const size_t n = std::min(size, credit_);
            credit_ -= n;
            return static_cast<ssize_t>(n);
        }
        if (unshaped())
            return writeSome(ptr, size);
        // The reply's header goes out as it comes; the body after it is paced or cut. The
        // library writes the header before the body, so its end is found in the bytes alone.
        size_t done = 0;
        if (!inBody_) {
            const size_t seen = header_.size();
            header_.append(ptr, size);
            const size_t end = header_.find("\r\n\r\n");
            if (end == std::string::npos)
                return writeAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
            done = end + 4 - seen;
            if (!writeAll(ptr, done))
                return -1;
            inBody_ = true;
            cutAt_ = ContentLength(header_) / 2;
            bodyStart_ = Clock::now();
        }
        while (done < size) {
            size_t chunk = size - done;
            if (shaping_.cut)
                chunk = std::min(chunk, cutAt_ - bodySent_);
            if (shaping_.bytesPerSecond > 0) {
                // Twenty slices a second keep the pace even for a client that watches progress.
                const size_t slice = std::max<size_t>(1, static_cast<size_t>(shaping_.bytesPerSecond) / 20);
                chunk = std::min(chunk, slice);
                const auto due =
                    bodyStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                     static_cast<double>(bodySent_ + chunk) /
                                     static_cast<double>(shaping_.bytesPerSecond)));
                if (!PauseUntil(due, listener_))
                    return -1;
            }
            if (chunk > 0 && !writeAll(ptr + done, chunk))
                return -1;
            done += chunk;
            bodySent_ += chunk;
            // The failed write makes the library close the connection with the body half sent.
            if (shaping_.cut && bodySent_ >= cutAt_)
                return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

  private:
    ssize_t writeSome(const char* ptr, size_t size) {
        if (!is_writable())
            return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    bool writeAll(const char* ptr, size_t size) {
        while (size > 0) {
            const ssize_t n = writeSome(ptr, size);
            if (n <= 0)
                return false;
            ptr += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    socket_t sock_;
    const std::atomic<socket_t>& listener_;
    Clock::duration writeTimeout_;
    Clock::time_point deadline_ = Clock::now();
    char buffer_[4096];
    size_t begin_ = 0, end_ = 0;
    bool late_ = false;
    Shaping shaping_;
    std::string header_;  // the reply's header so far, while it is shaped
    bool inBody_ = false;
    size_t cutAt_ = 0, bodySent_ = 0;
    Clock::time_point bodyStart_;
    size_t credit_ = 0;
};

// The stream of the connection this thread serves, for the request handlers, which the library
// calls on that thread without it.
thread_local ConnectionStream* tServing = nullptr;

// Connection threads: one for each open connection, up to kMaxConnections, so a client slow to
// send its request holds only its own thread (the library's pool has one per processor, and a
// handful of half-sent requests stalled everyone). Threads stay for later connections.
// enqueue() and shutdown() from the accept thread only.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(fn));
            if (idle_ >= jobs_.size() || threads_.size() >= ContentServer::kMaxConnections) {
                ready_.notify_one();
                return;
            }
        }
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // std::thread reports a failure to start only by throwing, so this is the one catch
            // of the server. No thread to be had: a waiting or busy one takes the job, or, with none at all,
            // the accept thread serves it itself.
            if (threads_.empty())
                runOne();
        }
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shuttingDown_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }

  private:
    void work() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_;
            ready_.wait(lock, [this] { return !jobs_.empty() || shuttingDown_; });
            --idle_;
            if (jobs_.empty())
                return;
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
        }
    }

    void runOne() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (jobs_.empty())
            return;
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
    }

    std::vector<std::thread> threads_;  // accept thread only
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    size_t idle_ = 0;                         // guarded by mutex_
    bool shuttingDown_ = false;               // guarded by mutex_
};

// The library's server with its connection loop replaced by one that bounds the time each
// request takes to arrive and notices stop() while a client dawdles.
class BoundedServer : public httplib::Server {
  public:
    std::chrono::milliseconds requestLimit{std::chrono::seconds(ContentServer::kRequestSeconds)};
    ContentServer::Network network;
    std::atomic<long> answered{0};

    // Applies the network to the request being served on this thread; true when it is to be
    // answered 503 without more ado.
    bool simulate() {
        ConnectionStream* stream = tServing;
        if (!stream)
            return false;
        const long n = ++answered;
        if (network.latency.count() > 0 && !stream->pause(network.latency))
            return false;
        if (network.failEvery > 0 && n % network.failEvery == 0)
            return true;
        ConnectionStream::Shaping shaping;
        shaping.bytesPerSecond = network.bytesPerSecond;
        shaping.cut = network.cutEvery > 0 && n % network.cutEvery == 0;
        stream->shape(shaping);
        return false;
    }

    // The library listens with a backlog of 5: a burst of connections beyond that (a few devices
    // starting at once) has its handshakes dropped and retried a second later. Listening again
    // on the bound socket widens the queue.
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

  private:
    bool process_and_close_socket(socket_t sock) override {
        const auto writeTimeout =
            std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
        ConnectionStream stream(sock, svr_sock_, std::chrono::duration_cast<Clock::duration>(writeTimeout));
        tServing = &stream;
        // The first request's time runs from the connection's start, so a client that connects
        // and sends nothing is cut off as soon as one that sends half a request.
        Clock::time_point deadline = Clock::now() + requestLimit;
        bool ok = true;
        for (size_t left = keep_alive_max_count_; left > 0; --left) {
            if (left != keep_alive_max_count_) {
                if (!stream.hasBuffered() &&
                    !WaitFor(sock, POLLIN, Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_),
                             svr_sock_))
                    break;
                deadline = Clock::now() + requestLimit;
            }
            stream.setDeadline(deadline);
            stream.shape({});
            bool closed = false;
            ok = process_request(stream, left == 1, closed, nullptr);
            // The library answers a request that came too late with 400 and would then wait for
            // the next one on the same connection; the client has had its time.
            if (!ok || closed || stream.late())
                break;
        }
        tServing = nullptr;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

bool Inside(const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// The type the library gives a file by the extension of its name (the letters and digits after
// its last dot, case as written); null for any other name, which the library sends as text/plain.
const char* ContentType(const std::string& path) {
    static const char* const kTypes[][2] = {
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"txt", "text/plain"},
        {"vtt", "text/vtt"},
        {"apng", "image/apng"},
        {"avif", "image/avif"},
        {"bmp", "image/bmp"},
        {"gif", "image/gif"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"mp4", "video/mp4"},
        {"mpeg", "video/mpeg"},
        {"webm", "video/webm"},
        {"mp3", "audio/mp3"},
        {"mpga", "audio/mpeg"},
        {"weba", "audio/webm"},
        {"wav", "audio/wave"},
        {"otf", "font/otf"},
        {"ttf", "font/ttf"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"7z", "application/x-7z-compressed"},
        {"atom", "application/atom+xml"},
        {"pdf", "application/pdf"},
        {"json", "application/json"},
        {"rss", "application/rss+xml"},
        {"tar", "application/x-tar"},
        {"xht", "application/xhtml+xml"},
        {"xhtml", "application/xhtml+xml"},
        {"xslt", "application/xslt+xml"},
        {"xml", "application/xml"},
        {"gz", "application/gzip"},
        {"zip", "application/zip"},
        {"wasm", "application/wasm"},
    };
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 == path.size())
        return nullptr;
    const std::string ext = path.substr(dot + 1);
    const auto asciiAlnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (!std::all_of(ext.begin(), ext.end(), asciiAlnum))
        return nullptr;
    for (const auto& t : kTypes) {
        if (ext == t[0])
            return t[1];
    }
    return nullptr;
}

// A file a reply's body is sent from; closed when the reply is done with it.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    const int fd;
};

// Sends `length` bytes of `file` from `offset` to the client of this thread's connection. False
// when that fails or the file ends first: the library then closes the connection, so a file that
// shrank while served reaches the client as a body that ended early, never as other bytes.
bool SendPart(const OpenFile& file, size_t offset, size_t length, httplib::DataSink& sink) {
    ConnectionStream* stream = tServing;
    if (stream && stream->unshaped()) {
        if (!stream->sendFile(file.fd, static_cast<off_t>(offset), length))
            return false;
        stream->credit(length);
        static const char kSent = 0;
        return sink.write(&kSent, length);
    }
    // A paced or cut body passes through the stream's shaping, a slice at a time.
    char buffer[64 * 1024];
    while (length > 0) {
        const ssize_t n =
            ::pread(file.fd, buffer, std::min(length, sizeof buffer), static_cast<off_t>(offset));
        if (n <= 0 || !sink.write(buffer, static_cast<size_t>(n)))
            return false;
        offset += static_cast<size_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Whether the part of a `size`-byte file that a request's one range asks for, as the library
// reckons it, lies inside the file; the odd answers to other ranges are the library's to give.
bool RangeInside(const httplib::Range& range, size_t size) {
    const auto end = static_cast<ssize_t>(size);
    ssize_t first = range.first, last = range.second;
    if (first == -1 && last == -1)
        return true;
    if (first == -1) {
        first = std::max<ssize_t>(0, end - last);
        last = end - 1;
    }
    if (last == -1)
        last = end - 1;
    return first < end && last < end;
}

// The library answers a file by reading it whole into memory first. A GET or HEAD of a regular
// file that it would answer in full or with one range inside the file is answered here instead,
// with the same status and headers, its body sent straight from the file. False leaves the
// request to the library: empty files, several ranges, bodies it would compress, other ranges.
bool ServeFromFile(const std::string& dir, const httplib::Request& req, httplib::Response& res) {
    if ((req.method != "GET" && req.method != "HEAD") || req.path.empty() || req.path[0] != '/' ||
        req.ranges.size() > 1)
        return false;
    std::string path = dir + req.path;
    if (path.back() == '/')
        path += "index.html";
    // Not blocking: opening a FIFO would wait for a writer. Reads of a regular file never wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    const auto size = static_cast<size_t>(st.st_size);
    const char* type = ContentType(path);
    httplib::Response typed;
    if (type)
        typed.set_header("Content-Type", type);
    if (httplib::detail::encoding_type(req, typed) != httplib::detail::EncodingType::None)
        return false;
    if (req.ranges.size() == 1 && !RangeInside(req.ranges[0], size))
        return false;
    res.status = req.has_header("Range") ? 206 : 200;
    res.set_content_provider(size, type ? type : "text/plain",
                             [file](size_t from, size_t count, httplib::DataSink& sink) {
                                 return SendPart(*file, from, count, sink);
                             });
    return true;
}

// The library checks the request's path, not where its links lead, and opens the file by a name
// that ends at an encoded NUL ("a%00.png" would be "a"). Such requests are answered as for a
// missing file; ".." in the path is left to the library, which refuses it. The network's
// failures are answered here too, before any file is looked at.
void RefuseOutside(BoundedServer* server, const std::string& dir, const fs::path& realRoot) {
    server->set_pre_routing_handler(
        [dir, realRoot, server](const httplib::Request& req, httplib::Response& res) {
            using Answer = httplib::Server::HandlerResponse;
            if (server->simulate()) {
                res.status = 503;
                return Answer::Handled;
            }
            bool refuse = req.path.find('\0') != std::string::npos;
            if (!refuse) {
                const fs::path asked(req.path);
                if (std::find(asked.begin(), asked.end(), "..") != asked.end())
                    return Answer::Unhandled;
                std::string path = dir + req.path;
                if (!path.empty() && path.back() == '/')
                    path += "index.html";
                std::error_code ec;
                const fs::path real = fs::canonical(path, ec);
                refuse = !ec && !Inside(real, realRoot);
            }
            if (!refuse)
                return ServeFromFile(dir, req, res) ? Answer::Handled : Answer::Unhandled;
            res.status = 404;
            return Answer::Handled;
        });
}

void LogRequests(BoundedServer* server, ContentServer::LogFn log) {
    server->set_logger([log = std::move(log)](const httplib::Request& req, const httplib::Response& res) {
        // A NUL would end the line where it is printed.
        std::string path;
        for (char c : req.path) {
            if (c == '\0')
                path += "%00";
            else
                path += c;
        }
        // A body sent from its file is not held in the reply; its length is.
        const std::string length = res.body.empty() && res.has_header("Content-Length")
                                       ? res.get_header_value("Content-Length")
                                       : std::to_string(res.body.size());
        log(req.method + " " + path + " " + std::to_string(res.status) + " " + length);
    });
}

// Binds host:port (0: any free port) and tells the bound port; false when it cannot be had.
bool Bind(BoundedServer* server, const std::string& host, int port, int* bound) {
    if (port == 0) {
        *bound = server->bind_to_any_port(host);
        return *bound > 0;
    }
    *bound = port;
    return PortIsFree(host, port) && server->bind_to_port(host, port);
}

}  // namespace

struct ContentServer::State {
    State() {
        server.new_task_queue = [] { return new ConnectionThreads; };
    }
    BoundedServer server;
    bool posts = false;
    std::thread thread;
    int port = 0;
    std::atomic<bool> ended{false};
};

ContentServer::ContentServer() : state_(new State) {}

ContentServer::~ContentServer() {
    stop();
}

void ContentServer::setRequestTimeLimit(std::chrono::milliseconds limit) {
    state_->server.requestLimit = limit;
}

void ContentServer::setNetwork(const Network& network) {
    state_->server.network = network;
}

void ContentServer::route(const std::string& method, const std::string& path, Route handler) {
    auto answer = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        const Reply reply = handler(req.body);
        res.status = reply.status;
        res.set_content(reply.body, reply.type);
    };
    if (method == "POST") {
        state_->posts = true;
        state_->server.Post(path, answer);
    } else {
        state_->server.Get(path, answer);
    }
}

bool ContentServer::start(const std::string& dir, const std::string& host, int port, LogFn log,
                          std::string* why) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        if (why)
            *why = "'" + dir + "' is not a folder";
        return false;
    }
    const fs::path realRoot = fs::canonical(dir, ec);
    if (ec) {
        if (why)
            *why = "cannot serve '" + dir + "'";
        return false;
    }
    auto& server = state_->server;
    // A reply's header and body go out in separate writes; without this, the body of every
    // request after the first on a kept-alive connection waits out the client's delayed
    // acknowledgement (about 40 ms a file, most of a resource directory's update time).
    server.set_tcp_nodelay(true);
    if (!server.set_mount_point("/", dir)) {
        if (why)
            *why = "cannot serve '" + dir + "'";
        return false;
    }
    server.set_socket_options(ReuseAddress);
    if (state_->posts)
        server.set_payload_max_length(kMaxPostBytes);
    RefuseOutside(&server, dir, realRoot);
    if (log)
        LogRequests(&server, std::move(log));
    int bound = 0;
    if (!Bind(&server, host, port, &bound)) {
        if (why)
            *why = "cannot listen on " + host + ":" + std::to_string(port);
        return false;
    }
    state_->port = bound;
    server.widenBacklog();
    // The socket already listens, so clients may connect before the accept loop runs.
    state_->ended = false;
    state_->thread = std::thread([this] {
        state_->server.listen_after_bind();
        state_->ended = true;
    });
    // stop() only reaches a server whose accept loop has begun, so start() returns after that.
    while (!server.is_running() && !state_->ended)
        std::this_thread::yield();
    return true;
}

void ContentServer::wait() {
    if (state_->thread.joinable())
        state_->thread.join();
}

void ContentServer::stop() {
    state_->server.stop();
    if (state_->thread.joinable())
        state_->thread.join();
}

int ContentServer::port() const {
    return state_->port;
}

}  // namespace exshell
