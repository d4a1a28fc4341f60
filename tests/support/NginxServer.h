// nginx run by a test or a benchmark as its own server, around the repository's rules for serving
// a published tree (docs/nginx/exshell.conf).
#pragma once

#include <memory>
#include <string>

#include "support/TestCert.h"

namespace testing_support {

class ChildProcess;

// A loopback port nothing listens on right now, and whether one accepts a connection.
int FreeLoopbackPort();
bool LoopbackAccepts(int port);

// The nginx program of this machine, or "" when it is not installed.
std::string NginxPath();

// nginx on free loopback ports, HTTP and optionally HTTPS, with a configuration of its own (daemon
// off, one worker); everything it writes stays inside its prefix folder. Its workers run as an
// unprivileged user, so the served tree and every folder above it must be readable by everyone.
// Main thread; owns the nginx process, which ends at stop() or destruction.
class NginxServer {
  public:
    NginxServer();
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Serves `root` over HTTP and, when `https` is given, over HTTPS with its certificate too.
    // `prefix` is a folder for nginx's files (ends in "/"). True once every port accepts; false with
    // the reason in `*why` otherwise.
    bool start(const std::string& root, const std::string& prefix, const TestCertFiles* https,
               std::string* why);
    void stop();

    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }  // 0 when serving HTTP only
    // The access log so far: one line per request, with the request line as it was sent.
    std::string accessLog() const;

  private:
    std::string prefix_;
    int http_ = 0, https_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
