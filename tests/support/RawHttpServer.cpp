/*
 * Answers every complete request head with the same fixed bytes after a set hold, whatever was
 * asked, and counts requests and open connections. start() binds a port and runs an acceptor
 * thread, which gives each connection a thread of its own in serve(). stop() raises a flag, wakes
 * the waiting threads and joins them all. One mutex guards the counters and pairs with the
 * condition variable that cuts a hold short.
 */
#include "support/RawHttpServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

struct RawHttpServer::Impl {
    std::string reply;
    double holdSeconds = 0;
    bool answer = true;

    int listenFd = -1;
    int port = 0;
    std::thread acceptor;
    // Atomic because readable() polls it without the mutex.
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::condition_variable stopped;
    // Finished threads stay here until stop() joins them.
    std::vector<std::thread> connections;
    int requests = 0;
    int open = 0;
    int maxOpen = 0;

    // Waits for readable data in short slices so that a stop is seen at once.
    bool readable(int fd) {
        // Returns false on a stop or a poll error, which ends the caller's loop; a stop is noticed
        // within about 20 ms.
        while (!stopping.load()) {
            pollfd p{fd, POLLIN, 0};
            int n = ::poll(&p, 1, 20);
            if (n > 0)
                return true;
            if (n < 0)
                return false;
        }
        return false;
    }

    void serve(int fd) {
        std::string request;
        char buffer[4096];
        // The blank line ends the request head and may arrive split over several reads, so the
        // whole text is searched each time. A body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos && readable(fd)) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, size_t(n));
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (request.find("\r\n\r\n") != std::string::npos) {
            ++requests;
            // The hold is in fractional seconds and must be cast to the clock's own unit to give a
            // time point of that clock.
            auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(holdSeconds));
            if (!answer) {
                // Without an answer the connection stays open and silent until stop(). Waiting
                // releases the mutex, so other connections carry on.
                stopped.wait(lock, [&] { return stopping.load(); });
            } else if (!stopped.wait_until(lock, until, [&] { return stopping.load(); })) {
                // The hold ran out without a stop. The reply is sent unlocked, so a slow client
                // does not block the counters or other connections.
                lock.unlock();
                size_t sent = 0;
                while (sent < reply.size()) {
                    // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a
                    // connection closed by the client into an error return instead of a SIGPIPE
                    // that would end the process.
                    ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += size_t(n);
                }
                lock.lock();
            }
        }
        // Counted as closed before the client can see the end: a client that waits for the end of
        // a reply without a length, then starts its next request, is never counted twice.
        --open;
        lock.unlock();
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    void acceptLoop() {
        while (readable(listenFd)) {
            int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            // Counted before the thread exists and under the lock, so serve() cannot lower the
            // count first. With two connections open, a third makes both numbers 3; when one
            // closes, the maximum stays 3.
            ++open;
            maxOpen = std::max(maxOpen, open);
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }
};

RawHttpServer::RawHttpServer(std::string reply, double holdSeconds, bool answer) : impl_(new Impl) {
    impl_->reply = std::move(reply);
    impl_->holdSeconds = holdSeconds;
    impl_->answer = answer;
}

RawHttpServer::~RawHttpServer() {
    stop();
}

bool RawHttpServer::start() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the kernel picks a free one and getsockname tells which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return false;
    }
    impl_->listenFd = fd;
    impl_->port = ntohs(addr.sin_port);
    // Must be cleared before the acceptor starts, or after an earlier stop() its loop would end at
    // once.
    impl_->stopping = false;
    impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
    return true;
}

void RawHttpServer::stop() {
    // A joinable acceptor marks a running server, so stopping twice, or before any start, does
    // nothing.
    if (!impl_->acceptor.joinable())
        return;
    {
        // Setting the flag under the mutex keeps a thread from checking it, missing the
        // notification and then sleeping through the stop.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopped.notify_all();
    // Joined without holding the mutex, which the acceptor and the connection threads need in
    // order to finish.
    impl_->acceptor.join();
    // No connection is added once the acceptor has ended.
    for (std::thread& t : impl_->connections)
        t.join();
    impl_->connections.clear();
    ::close(impl_->listenFd);
    impl_->listenFd = -1;
}

// 0 before the first successful start; the last port is kept after stop().
int RawHttpServer::port() const {
    return impl_->port;
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int RawHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

int RawHttpServer::maxOpen() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->maxOpen;
}

}  // namespace testing_support
