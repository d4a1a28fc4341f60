#include "exshell/ContentServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace exshell {

namespace {

// The server library shares ports (SO_REUSEPORT), so a second server on a busy port would start
// silently beside the first. A plain bind first tells a busy port from a free one.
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
        free = bind(fd, a->ai_addr, a->ai_addrlen) == 0;
        close(fd);
    }
    freeaddrinfo(found);
    return free;
}

bool Inside(const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

struct ContentServer::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> ended{false};
};

ContentServer::ContentServer() : state_(new State) {}

ContentServer::~ContentServer() {
    stop();
}

int ContentServer::start(const std::string& dir, const std::string& host, int port, LogFn log,
                         std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        if (error)
            *error = "'" + dir + "' is not a folder";
        return 0;
    }
    const fs::path realRoot = fs::canonical(dir, ec);
    if (ec) {
        if (error)
            *error = "cannot serve '" + dir + "'";
        return 0;
    }
    auto& server = state_->server;
    // A reply's header and body go out in separate writes; without this, the body of every
    // request after the first on a kept-alive connection waits out the client's delayed
    // acknowledgement (about 40 ms a file, most of a resource directory's update time).
    server.set_tcp_nodelay(true);
    if (!server.set_mount_point("/", dir)) {
        if (error)
            *error = "cannot serve '" + dir + "'";
        return 0;
    }
    // The library checks the request's path, not where its links lead, and opens the file by a
    // name that ends at an encoded NUL ("a%00.png" would be "a"). Such requests are answered as
    // for a missing file; ".." in the path is left to the library, which refuses it.
    server.set_pre_routing_handler([dir, realRoot](const httplib::Request& req, httplib::Response& res) {
        using Answer = httplib::Server::HandlerResponse;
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
            return Answer::Unhandled;
        res.status = 404;
        return Answer::Handled;
    });
    if (log) {
        server.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
            // A NUL would end the line where it is printed.
            std::string path;
            for (char c : req.path) {
                if (c == '\0')
                    path += "%00";
                else
                    path += c;
            }
            log(req.method + " " + path + " " + std::to_string(res.status) + " " +
                std::to_string(res.body.size()));
        });
    }
    int bound = port;
    if (port == 0) {
        bound = server.bind_to_any_port(host);
        if (bound <= 0)
            bound = 0;
    } else if (!PortIsFree(host, port) || !server.bind_to_port(host, port)) {
        bound = 0;
    }
    if (bound == 0) {
        if (error)
            *error = "cannot listen on " + host + ":" + std::to_string(port);
        return 0;
    }
    state_->port = bound;
    // The socket already listens, so clients may connect before the accept loop runs.
    state_->ended = false;
    state_->thread = std::thread([this] {
        state_->server.listen_after_bind();
        state_->ended = true;
    });
    // stop() only reaches a server whose accept loop has begun, so start() returns after that.
    while (!server.is_running() && !state_->ended)
        std::this_thread::yield();
    return bound;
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
