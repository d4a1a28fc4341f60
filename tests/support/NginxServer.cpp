/*
 * Runs a real nginx as a child process, serving one folder over loopback HTTP and, when given a
 * certificate, HTTPS. Starting picks ports, writes a whole configuration under the prefix,
 * launches the binary and polls until the ports accept connections; a failed attempt is stopped
 * and repeated with new ports. The prefix is kept after a stop, so the access log can still be
 * read then.
 */
#include "support/NginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/Frames.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// A loopback port nothing listens on right now.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 in the zeroed address lets the kernel choose; getsockname then tells which port it
    // gave. The result is 0 if either call fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // Closing gives the port back, so it is free on return but not reserved.
    close(fd);
    return port;
}

// Probes with a full TCP connect and sends nothing. Whatever listens on the port counts, not just
// nginx.
bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A file that cannot be opened reads as an empty string.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int FreeLoopbackPort() {
    return FreePort();
}

bool LoopbackAccepts(int port) {
    return Accepts(port);
}

std::string NginxPath() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (access(p, X_OK) == 0)
            return p;
    }
    return "";
}

NginxServer::NginxServer() = default;

NginxServer::~NginxServer() {
    stop();
}

// The prefix must end in a slash, as names are appended directly: "/tmp/n/" gives
// "/tmp/n/nginx.conf". `why` is written only on failure and must not be null then.
bool NginxServer::start(const std::string& root, const std::string& prefix, const TestCertFiles* https,
                        std::string* why) {
    prefix_ = prefix;
    for (const char* d : {"tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi", "logs"})
        fs::create_directories(prefix + d);
    // A port found free may be taken before nginx binds it: a few tries with fresh ones.
    for (int attempt = 0; attempt < 5; ++attempt) {
        http_ = FreePort();
        https_ = https ? FreePort() : 0;
        const std::string rules = SourceDir() + "/docs/nginx/exshell.conf";
        // With the daemon off, nginx stays in the foreground, so the child process is the server
        // itself and stopping it reaches the right process. Paths go in unquoted and must hold no
        // spaces or semicolons.
        std::string conf =
            "daemon off;\nworker_processes 1;\npid " + prefix + "nginx.pid;\nerror_log " + prefix +
            "logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + prefix +
            "logs/access.log;\n  client_body_temp_path " + prefix + "tmp/body;\n  proxy_temp_path " + prefix +
            "tmp/proxy;\n  fastcgi_temp_path " + prefix + "tmp/fastcgi;\n  uwsgi_temp_path " + prefix +
            "tmp/uwsgi;\n  scgi_temp_path " + prefix + "tmp/scgi;\n  sendfile on;\n" +
            "  server {\n    listen 127.0.0.1:" + std::to_string(http_) + ";\n    root " + root +
            ";\n    include " + rules + ";\n  }\n";
        if (https)
            conf += "  server {\n    listen 127.0.0.1:" + std::to_string(https_) +
                    " ssl;\n    ssl_certificate " + https->certFile + ";\n    ssl_certificate_key " +
                    https->keyFile + ";\n    root " + root + ";\n    include " + rules + ";\n  }\n";
        conf += "}\n";
        {
            std::ofstream out(prefix + "nginx.conf", std::ios::binary | std::ios::trunc);
            out << conf;
            // Flushing brings a write error out here, before nginx reads the file. Fresh ports
            // would not cure it, so there is no retry.
            if (!out.flush()) {
                *why = "cannot write the configuration";
                return false;
            }
        }
        // An nginx outliving a run that crashed or was killed would keep its ports: it ends with the
        // thread that started it.
        const auto endWithParent = [] { prctl(PR_SET_PDEATHSIG, SIGTERM); };
        // "-e" sends errors from before the configuration is read to the same log that the failure
        // text quotes.
        process_ =
            std::make_unique<ChildProcess>(NginxPath(),
                                           std::vector<std::string>{"-e", prefix + "logs/error.log", "-c",
                                                                    prefix + "nginx.conf", "-p", prefix},
                                           prefix + "logs/stderr.log", endWithParent);
        // Only the ports are watched, so five failed attempts of 10 seconds each take about 50
        // seconds.
        if (WaitUntil([this] { return Accepts(http_) && (https_ == 0 || Accepts(https_)); }, 10))
            return true;
        // The old process must go first: the next attempt reuses the same configuration, pid and
        // log paths.
        process_->stop();
        process_.reset();
    }
    *why = "nginx did not start: " + ReadWhole(prefix + "logs/error.log");
    return false;
}

void NginxServer::stop() {
    if (process_)
        process_->stop();
    process_.reset();
}

std::string NginxServer::accessLog() const {
    return ReadWhole(prefix_ + "logs/access.log");
}

}  // namespace testing_support
