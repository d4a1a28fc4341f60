// A bare HTTP server of the tests on loopback for replies the test server cannot send (a body
// that ends only with the connection, a request never answered). Every connection gets one fixed
// reply, written as is after the request's headers, and is then closed. It runs on threads of its
// own; every method is safe from any thread.
#pragma once

#include <memory>
#include <string>

namespace testing_support {

class RawHttpServer {
  public:
    // `reply` goes out byte for byte, `holdSeconds` after the request came; with `answer` false
    // nothing is sent and the connection stays open until the server stops.
    explicit RawHttpServer(std::string reply, double holdSeconds = 0, bool answer = true);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    // Listens on a free port of 127.0.0.1; false when that fails.
    bool start();
    // Closes every connection at once and stops listening.
    void stop();

    int port() const;
    std::string url(const std::string& path) const;
    // Requests whose headers arrived, and the most connections that were open at one time.
    int requests() const;
    int maxOpen() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
