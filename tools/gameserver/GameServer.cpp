#include "GameServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/Frame.h"
#include "platform/core/ThreadSafety.h"

namespace gameserver {
namespace {

// Printable form of a payload for the log: bytes 0x20..0x7E as they are (but '\'), others as
// \xNN, at most 64 bytes.
std::string Preview(const std::vector<uint8_t>& payload) {
    std::string out;
    size_t shown = payload.size() < 64 ? payload.size() : 64;
    for (size_t i = 0; i < shown; ++i) {
        uint8_t c = payload[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (shown < payload.size())
        out += "...";
    return out;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

struct Connection {
    // -1 once closed. Read without the lock by the connection's own thread and by stop(): only the
    // accept thread, after joining the connection's thread, changes it.
    int fd GUARDED_BY(writeLock) = -1;
    int number = 0;
    std::thread thread;
    host::Mutex writeLock;  // one writer at a time: the echo and pushes from other threads
    // These two belong to the server's lock, which an annotation here cannot name (it is another
    // object's); every access holds State::lock.
    bool open = true;       // guarded by State::lock
    bool finished = false;  // guarded by State::lock: its thread is about to end
};

struct GameServer::State {
    std::function<void(const std::string&)> log;
    int listener = -1;
    unsigned short port = 0;
    std::thread acceptThread;

    mutable host::Mutex lock;
    std::condition_variable changed;
    bool stopping GUARDED_BY(lock) = false;
    std::list<std::shared_ptr<Connection>> connections GUARDED_BY(lock);
    std::vector<std::string> received GUARDED_BY(lock);
    std::vector<std::string> lines GUARDED_BY(lock);
    int accepted GUARDED_BY(lock) = 0;

    // Accept thread: joins and closes connections whose threads have ended, so a long-running
    // server does not keep a descriptor and a thread for every connection it ever served.
    void reapFinished() EXCLUDES(lock) {
        std::vector<std::shared_ptr<Connection>> done;
        {
            host::MutexLock guard(lock);
            for (auto it = connections.begin(); it != connections.end();) {
                if ((*it)->finished) {
                    done.push_back(*it);
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : done) {
            c->thread.join();
            host::MutexLock guard(c->writeLock);
            ::close(c->fd);
            c->fd = -1;
        }
    }

    // The accept thread's loop: one thread per accepted connection, until the listener is shut.
    void acceptLoop(const Options& o) EXCLUDES(lock);
    // A connection's thread: echoes frames (or, with noRead, holds the connection unread) until
    // it ends, then marks it finished for reapFinished.
    void serve(const Options& o, const std::shared_ptr<Connection>& c) EXCLUDES(lock);
    // Reads, logs and answers frames until the peer leaves, the stream breaks or the fault
    // options end the connection.
    void echoFrames(const Options& o, Connection& c) EXCLUDES(lock);

    void write(const std::string& line) EXCLUDES(lock) {
        if (log) {
            log(line);
            return;
        }
        host::MutexLock guard(lock);
        lines.push_back(line);
    }
};

namespace {

// How a connection answers, from the fault options: what an echo of a payload consists of, how it
// is written, and when the connection gives up.
class FaultModes {
  public:
    explicit FaultModes(const Options& o) : o_(o) {}

    bool echoes(const std::vector<uint8_t>& payload) const { return !o_.silent && !payload.empty(); }

    // The echo's bytes: the framed payload `copies` times, then the bad length field if one is set.
    std::vector<uint8_t> echo(const std::vector<uint8_t>& payload) const {
        std::vector<uint8_t> out;
        std::vector<uint8_t> frame = wire_frame::Build(payload.data(), payload.size());
        for (int i = 0; i < (o_.copies > 0 ? o_.copies : 1); ++i)
            out.insert(out.end(), frame.begin(), frame.end());
        if (o_.badLength >= 0 && o_.badLength < 3) {
            out.push_back(static_cast<uint8_t>(o_.badLength));
            out.push_back(0);
        }
        return out;
    }

    // One reply, whole or in pieces with pauses between them; false when the peer is gone.
    bool write(Connection& c, const std::vector<uint8_t>& bytes) const {
        host::MutexLock guard(c.writeLock);
        if (o_.splitSize == 0)
            return WriteAll(c.fd, bytes.data(), bytes.size());
        for (size_t at = 0; at < bytes.size(); at += o_.splitSize) {
            size_t piece = bytes.size() - at < o_.splitSize ? bytes.size() - at : o_.splitSize;
            if (at > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(o_.splitPauseMs));
            if (!WriteAll(c.fd, bytes.data() + at, piece))
                return false;
        }
        return true;
    }

    bool closesAfter(int handled) const { return o_.closeAfter > 0 && handled >= o_.closeAfter; }

  private:
    const Options& o_;
};

// The bound, listening socket for the options' address in `*listener`, its port in `*port`. False with
// the reason.
bool OpenListener(const Options& options, int* listener, unsigned short* port, std::string* why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(options.port);
    int rc = ::getaddrinfo(options.host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        *why = "cannot resolve " + options.host + ": " + ::gai_strerror(rc);
        return false;
    }
    int fd = ::socket(list->ai_family, SOCK_STREAM, 0);
    if (fd < 0) {
        *why = std::string("cannot create a socket: ") + std::generic_category().message(errno);
        ::freeaddrinfo(list);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (options.noRead) {
        // A small receive buffer (inherited by accepted sockets) makes the client's sends back
        // up after a few frames instead of after megabytes.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
        *why = "cannot serve " + options.host + ":" + service + ": " + std::generic_category().message(errno);
        ::close(fd);
        ::freeaddrinfo(list);
        return false;
    }
    ::freeaddrinfo(list);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    *listener = fd;
    return true;
}

}  // namespace

void GameServer::State::acceptLoop(const Options& o) {
    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of descriptors or memory for now: the waiting peer stays queued and is
                // taken once some are free again, instead of ending the server for good.
                write(std::string("cannot accept a connection yet: ") +
                      std::generic_category().message(error));
                reapFinished();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;  // the listener was shut down
        }
        reapFinished();
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Connection>();
        {
            host::MutexLock guard(c->writeLock);
            c->fd = client;
        }
        {
            host::MutexLock guard(lock);
            if (stopping) {
                ::close(client);
                return;
            }
            c->number = ++accepted;
            connections.push_back(c);
        }
        write("connection " + std::to_string(c->number) + " accepted");
        c->thread = std::thread([this, o, c] { serve(o, c); });
    }
}

void GameServer::State::serve(const Options& o, const std::shared_ptr<Connection>& c) {
    if (o.noRead) {
        // Holds the connection open without reading until it is closed.
        host::UniqueLock guard(lock);
        while (!stopping && c->open)
            changed.wait(guard.native());
    } else {
        echoFrames(o, *c);
    }
    {
        host::MutexLock guard(lock);
        c->open = false;
    }
    {
        host::MutexLock guard(c->writeLock);
        ::shutdown(c->fd, SHUT_RDWR);
    }
    host::MutexLock guard(lock);
    c->finished = true;
}

void GameServer::State::echoFrames(const Options& o, Connection& c) {
    const FaultModes faults(o);
    const std::string name = "connection " + std::to_string(c.number);
    wire_frame::Cutter cutter(wire_frame::kHeaderSize);
    int handled = 0;
    bool done = false;
    uint8_t chunk[4096];
    while (!done) {
        ssize_t n = ::recv(host::UncheckedRead(c.fd), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            write(name + " closed");
            return;
        }
        bool ok = cutter.feed(chunk, static_cast<size_t>(n), [&](std::vector<uint8_t>&& p) {
            if (done)
                return;
            ++handled;
            if (o.keepPayloads) {
                host::MutexLock guard(lock);
                received.emplace_back(p.begin(), p.end());
            }
            bool echo = faults.echoes(p);
            write(name + " frame " + std::to_string(handled) + " length " +
                  std::to_string(p.size() + wire_frame::kHeaderSize) + " payload \"" + Preview(p) + "\"" +
                  (p.empty() ? " (empty, not echoed)"
                   : echo    ? ""
                             : " (silent)"));
            if (echo)
                faults.write(c, faults.echo(p));
            if (faults.closesAfter(handled)) {
                write(name + " closing after " + std::to_string(handled) + " frames");
                done = true;
            }
        });
        if (!ok) {
            write(name + " bad length field " + std::to_string(cutter.badLength()) + ", closing");
            return;
        }
    }
}

GameServer::GameServer(Options options, std::function<void(const std::string&)> log)
    : options_(std::move(options)), state_(new State) {
    state_->log = std::move(log);
}

GameServer::~GameServer() {
    stop();
}

bool GameServer::start(std::string* why) {
    std::string reason;
    int fd = -1;
    if (!OpenListener(options_, &fd, &state_->port, &reason)) {
        if (why)
            *why = reason;
        return false;
    }
    state_->listener = fd;
    {
        host::MutexLock guard(state_->lock);
        state_->stopping = false;
    }
    State* s = state_.get();
    s->acceptThread = std::thread([s, o = options_] { s->acceptLoop(o); });
    return true;
}

void GameServer::stop() {
    State* s = state_.get();
    if (s->listener < 0)
        return;
    std::list<std::shared_ptr<Connection>> connections;
    {
        host::MutexLock guard(s->lock);
        s->stopping = true;
        connections = s->connections;
    }
    s->changed.notify_all();
    ::shutdown(s->listener, SHUT_RDWR);
    if (s->acceptThread.joinable())
        s->acceptThread.join();
    // The accept thread has ended, so the list is complete now.
    {
        host::MutexLock guard(s->lock);
        connections = s->connections;
        s->connections.clear();
    }
    for (auto& c : connections) {
        ::shutdown(host::UncheckedRead(c->fd), SHUT_RDWR);
        if (c->thread.joinable())
            c->thread.join();
        ::close(host::UncheckedRead(c->fd));
    }
    ::close(s->listener);
    s->listener = -1;
}

unsigned short GameServer::port() const {
    return state_->port;
}

std::string GameServer::address() const {
    return options_.host + ":" + std::to_string(state_->port);
}

void GameServer::pushRaw(const std::vector<uint8_t>& bytes) {
    std::list<std::shared_ptr<Connection>> connections;
    {
        host::MutexLock guard(state_->lock);
        for (auto& c : state_->connections)
            if (c->open)
                connections.push_back(c);
    }
    for (auto& c : connections) {
        host::MutexLock guard(c->writeLock);
        if (c->fd >= 0)
            WriteAll(c->fd, bytes.data(), bytes.size());
    }
}

void GameServer::pushPayload(const std::string& payload) {
    pushRaw(wire_frame::Build(payload.data(), payload.size()));
}

void GameServer::closeConnections() {
    std::list<std::shared_ptr<Connection>> connections;
    {
        host::MutexLock guard(state_->lock);
        for (auto& c : state_->connections) {
            if (c->open)
                connections.push_back(c);
            c->open = false;
        }
    }
    state_->changed.notify_all();
    for (auto& c : connections) {
        host::MutexLock guard(c->writeLock);
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RDWR);
    }
}

std::vector<std::string> GameServer::received() const {
    host::MutexLock guard(state_->lock);
    return state_->received;
}

std::vector<std::string> GameServer::logLines() const {
    host::MutexLock guard(state_->lock);
    return state_->lines;
}

int GameServer::connectionsAccepted() const {
    host::MutexLock guard(state_->lock);
    return state_->accepted;
}

int GameServer::openConnections() const {
    host::MutexLock guard(state_->lock);
    int n = 0;
    for (auto& c : state_->connections)
        n += c->open ? 1 : 0;
    return n;
}

}  // namespace gameserver
