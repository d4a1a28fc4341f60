#include "support/VarnishServer.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/Frames.h"
#include "support/NginxServer.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace testing_support {

namespace fs = std::filesystem;

std::string VarnishPath() {
    for (const char* p : {"/usr/sbin/varnishd", "/usr/bin/varnishd"}) {
        if (access(p, X_OK) == 0)
            return p;
    }
    return "";
}

VarnishServer::VarnishServer() = default;

VarnishServer::~VarnishServer() {
    stop();
}

bool VarnishServer::start(int backendPort, const std::string& prefix, std::string* why) {
    prefix_ = prefix;
    fs::create_directories(prefix + "work");
    {
        std::ofstream out(prefix + "default.vcl", std::ios::binary | std::ios::trunc);
        out << "vcl 4.1;\nbackend default { .host = \"127.0.0.1\"; .port = \"" << backendPort
            << "\"; }\ninclude \"" << SourceDir() << "/docs/varnish/exshell.vcl\";\n";
        if (!out.flush()) {
            *why = "cannot write the configuration";
            return false;
        }
    }
    // A port found free may be taken before varnish binds it: a few tries with fresh ones.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        // Ends with the thread that started it, also when the test crashes.
        const auto endWithParent = [] { prctl(PR_SET_PDEATHSIG, SIGTERM); };
        // "-j none": no jail, so it runs as whoever runs the test.
        process_ = std::make_unique<ChildProcess>(
            VarnishPath(),
            std::vector<std::string>{"-F", "-j", "none", "-a", "127.0.0.1:" + std::to_string(port_), "-f",
                                     prefix + "default.vcl", "-n", prefix + "work", "-s", "malloc,32m"},
            prefix + "stderr.log", endWithParent);
        if (WaitUntil([this] { return LoopbackAccepts(port_); }, 30))
            return true;
        process_->stop();
        process_.reset();
    }
    std::ifstream in(prefix + "stderr.log", std::ios::binary);
    *why = "varnish did not start: " +
           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return false;
}

void VarnishServer::stop() {
    if (process_)
        process_->stop();
    process_.reset();
}

}  // namespace testing_support
