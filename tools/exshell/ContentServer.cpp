#include "exshell/ContentServer.h"

#include <httplib.h>

#include <filesystem>
#include <thread>

namespace exshell {

struct ContentServer::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

ContentServer::ContentServer() : state_(new State) {}

ContentServer::~ContentServer() { stop(); }

int ContentServer::start(const std::string& dir, const std::string& host, int port, LogFn log,
                         std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        if (error) *error = "'" + dir + "' is not a folder";
        return 0;
    }
    auto& server = state_->server;
    if (!server.set_mount_point("/", dir)) {
        if (error) *error = "cannot serve '" + dir + "'";
        return 0;
    }
    if (log) {
        server.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
            log(req.method + " " + req.path + " " + std::to_string(res.status) + " " +
                std::to_string(res.body.size()));
        });
    }
    int bound = port;
    if (port == 0) {
        bound = server.bind_to_any_port(host);
        if (bound <= 0) bound = 0;
    } else if (!server.bind_to_port(host, port)) {
        bound = 0;
    }
    if (bound == 0) {
        if (error) *error = "cannot listen on " + host + ":" + std::to_string(port);
        return 0;
    }
    state_->port = bound;
    // The socket already listens, so clients may connect before the accept loop runs.
    state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
    return bound;
}

void ContentServer::wait() {
    if (state_->thread.joinable()) state_->thread.join();
}

void ContentServer::stop() {
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

int ContentServer::port() const { return state_->port; }

}  // namespace exshell
