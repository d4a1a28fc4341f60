// varnish run by a test as a cache in front of another loopback server, with the repository's
// rules for a cache before a published tree (docs/varnish/exshell.vcl).
#pragma once

#include <memory>
#include <string>

namespace testing_support {

class ChildProcess;

// The varnishd program of this machine, or "" when it is not installed.
std::string VarnishPath();

// varnishd in the foreground on a free loopback port, caching `backendPort`; its working folder
// and configuration stay inside `prefix` (ends in "/"). Main thread; owns the process, which ends
// at stop() or destruction.
class VarnishServer {
  public:
    VarnishServer();
    ~VarnishServer();
    VarnishServer(const VarnishServer&) = delete;
    VarnishServer& operator=(const VarnishServer&) = delete;

    // True once the port accepts; false with the reason in `*why` otherwise.
    bool start(int backendPort, const std::string& prefix, std::string* why);
    void stop();
    int port() const { return port_; }

  private:
    std::string prefix_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
