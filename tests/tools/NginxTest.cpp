// The production server is a real one: a published tree served by nginx with the repository's
// configuration (docs/nginx/exshell.conf), over HTTP and HTTPS, and a device's real start through
// the core doing a first install and an incremental update against it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ExGame.h"
#include "exshell/FileIo.h"
#include "exshell/KeyFile.h"
#include "exshell/Publisher.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/image/ImageLoader.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "platform/script/ScriptEngine.h"
#include "platform/testing/TestHooks.h"
#include "support/Frames.h"
#include "support/Process.h"
#include "support/PublishedTree.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Count;

std::string NginxPath() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (access(p, X_OK) == 0)
            return p;
    }
    return "";
}

// A loopback port nothing listens on right now.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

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

std::string Md5(const std::string& s) {
    return Kiv::MD5Util::Encode(s.data(), s.size());
}

// nginx started by the test on two free loopback ports (HTTP and HTTPS) with a configuration of
// its own around the repository's rules; everything it writes stays inside its prefix folder.
class Nginx {
  public:
    // `root` is the published folder; `prefix` a folder for its files (ends in "/").
    bool start(const std::string& root, const std::string& prefix, const TestCertFiles& cert,
               std::string* why) {
        prefix_ = prefix;
        for (const char* d : {"tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi", "logs"})
            fs::create_directories(prefix + d);
        for (int attempt = 0; attempt < 5; ++attempt) {
            http_ = FreePort();
            https_ = FreePort();
            const std::string rules = testing_support::SourceDir() + "/docs/nginx/exshell.conf";
            const std::string conf =
                "daemon off;\nworker_processes 1;\npid " + prefix + "nginx.pid;\nerror_log " + prefix +
                "logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + prefix +
                "logs/access.log;\n  client_body_temp_path " + prefix + "tmp/body;\n  proxy_temp_path " +
                prefix + "tmp/proxy;\n  fastcgi_temp_path " + prefix + "tmp/fastcgi;\n  uwsgi_temp_path " +
                prefix + "tmp/uwsgi;\n  scgi_temp_path " + prefix + "tmp/scgi;\n  sendfile on;\n" +
                "  server {\n    listen 127.0.0.1:" + std::to_string(http_) + ";\n    root " + root +
                ";\n    include " + rules +
                ";\n  }\n  server {\n    listen 127.0.0.1:" + std::to_string(https_) +
                " ssl;\n    ssl_certificate " + cert.certFile + ";\n    ssl_certificate_key " + cert.keyFile +
                ";\n    root " + root + ";\n    include " + rules + ";\n  }\n}\n";
            if (!exshell::WriteWholeFile(prefix + "nginx.conf", conf)) {
                *why = "cannot write the configuration";
                return false;
            }
            process_ = std::make_unique<testing_support::ChildProcess>(
                NginxPath(),
                std::vector<std::string>{"-e", prefix + "logs/error.log", "-c", prefix + "nginx.conf", "-p",
                                         prefix},
                prefix + "logs/stderr.log", [] {});
            if (testing_support::WaitUntil([this] { return Accepts(http_) && Accepts(https_); }, 10))
                return true;
            process_->stop();
            process_.reset();
        }
        std::string log;
        exshell::ReadWholeFile(prefix + "logs/error.log", &log);
        *why = "nginx did not start: " + log;
        return false;
    }
    void stop() {
        if (process_)
            process_->stop();
        process_.reset();
    }
    ~Nginx() { stop(); }

    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }
    // The access log so far: one line per request, with the request line as it was sent.
    std::string accessLog() const {
        std::string log;
        exshell::ReadWholeFile(prefix_ + "logs/access.log", &log);
        return log;
    }

  private:
    std::string prefix_;
    int http_ = 0, https_ = 0;
    std::unique_ptr<testing_support::ChildProcess> process_;
};

class NginxServe : public ::testing::Test {
  protected:
    void SetUp() override {
        if (NginxPath().empty())
            FAIL() << "nginx is not installed: the production server test needs it (Debian's nginx-light, "
                      "which scripts/bootstrap.sh installs)";
        // nginx's workers run as an unprivileged user: the tree and every folder above it must be
        // readable by everyone.
        fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        cert_ = MakeTestCert(work_.path(), "nginx", "127.0.0.1");
        ASSERT_FALSE(cert_.caFile.empty());
        fs::create_directories(public_);
        std::string why;
        ASSERT_TRUE(nginx_.start(public_, work_.path() + "nginx/", cert_, &why)) << why;

        project_.write("scripts/ex/main.lua",
                       "function ExCallLua(text)\n"
                       "  if text:find('preload', 1, true) then preloaded = text end\n"
                       "end\n"
                       "preloaded = nil\n"
                       "ExCallC('@R,preload,0')\n");
        project_.write("res/common/a.png", std::string(3000, 'a'));
        project_.write("res/common/b.txt", "first b\n");
        project_.write("res/common/ui/button.txt", "a file in a subfolder\n");
        project_.write("content.json", R"({
            "version": "1",
            "scripts": {"folder": "scripts"},
            "resources": {"directories": [{"name": "common", "folder": "res/common"}], "games": [["common"]]}
        })");
    }
    void TearDown() override {
        testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 10);
        host::HttpClient::Get().setCaFile("");
        host::TestHooks::ResetResourceCatalogue();
        testing_support::ResetEngine();
        nginx_.stop();
    }

    std::string url(bool https) const {
        return std::string(https ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(https ? nginx_.httpsPort() : nginx_.httpPort());
    }

    void publish(bool https, const std::string& signKey = "") {
        exshell::PublishOptions o;
        o.projectFile = project_.path() + "content.json";
        o.outDir = public_;
        o.url = url(https);
        o.signKey = signKey;
        exshell::PublishReport report;
        ASSERT_TRUE(exshell::Publish(o, &report)) << report.error;
    }

    // A real start through the core against the server, then the game's one resource download,
    // as a game's scripts ask for it. True once the download reached 100%.
    bool boot(bool https) {
        testing_support::ResetEngine();
        host::ImageLoader::Get().clearCache();
        host::TestHooks::ResetResourceCatalogue();
        host::HttpClient::Get().setCaFile(https ? cert_.caFile : "");
        app_.write("init/init.json",
                   R"({"url": ")" + url(https) +
                       R"(", "version": "1", "lua_hot": true, "lua_config": "lua_config.json",)" +
                       R"( "res_hot": true, "res_config": "res_config.json"})");
        host::Files::Get().setPackageRoot(app_.path());
        host::Files::Get().setWritablePath(data_.path());
        host::GlView::Get().setFrameSize(640, 480);
        host::ScriptEngine* engine = host::ScriptEngine::Get();
        engine->executeString("preloaded = nil");
        host::SceneManager::Get().runWithScene(host::Scene::create());
        ExGame::Get()->run();
        auto global = [engine](const char* code) { return engine->executeString(code); };
        if (!testing_support::PumpUntil([&] { return global("return preloaded and 1 or 0") == 1; }, 30)) {
            ADD_FAILURE() << "the start did not reach the main script's preload answer";
            return false;
        }
        EXPECT_EQ(global("return preloaded:find('preload,ok', 1, true) and 1 or 0"), 1);
        global("ExCallC('@R,load,0')");
        return testing_support::PumpUntil(
            [&] { return global("return tonumber(ExCallC('@R,get%25,0'))") == 100; }, 30);
    }

    std::string installed(const std::string& rel) const {
        std::string s;
        exshell::ReadWholeFile(data_.path() + ".res/common/" + rel, &s);
        return s;
    }

    testing_support::TempDir work_, project_, app_, data_;
    std::string public_ = work_.path() + "public";
    TestCertFiles cert_;
    Nginx nginx_;
};

// First install, then an incremental update of one changed file, over HTTP and over HTTPS.
TEST_F(NginxServe, FirstInstallAndIncrementalUpdate) {
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        fs::remove_all(data_.path() + ".res");
        fs::remove_all(data_.path() + ".lua");
        fs::remove(data_.path() + ".lua.zip");
        project_.write("res/common/b.txt", "first b\n");
        publish(https);
        const size_t before = nginx_.accessLog().size();

        ASSERT_TRUE(boot(https));
        EXPECT_TRUE(fs::exists(data_.path() + ".lua/ex/main.lua"));
        EXPECT_EQ(installed("a.png"), std::string(3000, 'a'));
        EXPECT_EQ(installed("b.txt"), "first b\n");
        EXPECT_EQ(installed("ui/button.txt"), "a file in a subfolder\n");
        const std::string first = nginx_.accessLog().substr(before);
        const std::string package = "GET /1/" + testing_support::PublishedPackage(public_ + "/1/") + " ";
        EXPECT_EQ(Count(first, package), 1u) << first;
        EXPECT_EQ(Count(first, "GET /1/res/common/ui%2fbutton.txt "), 1u) << first;
        EXPECT_EQ(Count(first, "\" 200 "), Count(first, "\n")) << "every request answered 200\n" << first;

        project_.write("res/common/b.txt", "second b, longer than the first\n");
        publish(https);
        const size_t middle = nginx_.accessLog().size();
        ASSERT_TRUE(boot(https));
        EXPECT_EQ(installed("b.txt"), "second b, longer than the first\n");
        const std::string second = nginx_.accessLog().substr(middle);
        EXPECT_EQ(Count(second, "GET /1/res/common/b.txt "), 1u) << second;
        EXPECT_EQ(Count(second, "GET /1/res/common/a.png "), 0u) << second;
        EXPECT_EQ(Count(second, "GET /1/res/common/ui%2fbutton.txt "), 0u) << second;
        EXPECT_EQ(Count(second, package), 0u) << "the unchanged package is kept\n" << second;
    }
}

// What the configuration promises a cache and a device: a length on every response, cache life
// by kind of file, and byte ranges.
TEST_F(NginxServe, SendsLengthsCacheLifeAndRanges) {
    std::string base64, error;
    ASSERT_TRUE(exshell::WriteNewKeyPair(work_.path() + "key", &base64, &error)) << error;
    publish(false, work_.path() + "key");
    // The package as published, named by its digest; beside it copies under a fixed name (as an
    // older publish wrote it) and under a digest name without an extension.
    const std::string digestNamed = "/1/" + testing_support::PublishedPackage(public_ + "/1/");
    std::string zip;
    ASSERT_TRUE(exshell::ReadWholeFile(public_ + digestNamed, &zip));
    ASSERT_EQ(digestNamed, "/1/scripts-" + Md5(zip) + ".zip");
    ASSERT_TRUE(exshell::WriteWholeFile(public_ + "/1/game.zip", zip));
    const std::string bareDigestNamed = "/1/scripts-" + Md5(zip);
    ASSERT_TRUE(exshell::WriteWholeFile(public_ + bareDigestNamed, zip));

    const std::string shortLife = "public, max-age=60", revalidate = "no-cache",
                      forGood = "public, max-age=31536000, immutable";
    const struct {
        std::string path;
        std::string cacheControl;
    } cases[] = {
        {"/1/lua_config.json", shortLife},
        {"/1/lua_config.json.sig", shortLife},
        {"/1/res_config.json", shortLife},
        {"/1/res_config.json.sig", shortLife},
        {"/1/res/common/version", shortLife},
        {"/1/res/common/lists", shortLife},
        {"/1/res/common/lists.sig", shortLife},
        {"/1/res/common/a.png", revalidate},
        {"/1/res/common/ui%2fbutton.txt", revalidate},
        {"/1/game.zip", revalidate},
        {digestNamed, forGood},
        {bareDigestNamed, forGood},
    };
    httplib::Client http("127.0.0.1", nginx_.httpPort());
    httplib::SSLClient https("127.0.0.1", nginx_.httpsPort());
    https.set_ca_cert_path(cert_.caFile);
    https.enable_server_certificate_verification(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string bytes;
        std::string decoded = c.path;
        if (size_t at = decoded.find("%2f"); at != std::string::npos)
            decoded.replace(at, 3, "/");
        ASSERT_TRUE(exshell::ReadWholeFile(public_ + decoded, &bytes));
        for (int secure = 0; secure < 2; ++secure) {
            SCOPED_TRACE(secure ? "https" : "http");
            // Asked for compressed, so a configuration that compressed would show it.
            httplib::Headers ask = {{"Accept-Encoding", "gzip"}};
            auto whole = secure ? https.Get(c.path, ask) : http.Get(c.path, ask);
            ASSERT_TRUE(whole) << httplib::to_string(whole.error());
            EXPECT_EQ(whole->status, 200);
            EXPECT_EQ(whole->body, bytes);
            EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(bytes.size()));
            EXPECT_FALSE(whole->has_header("Transfer-Encoding"));
            EXPECT_FALSE(whole->has_header("Content-Encoding"));
            EXPECT_EQ(whole->get_header_value("Cache-Control"), c.cacheControl);
            EXPECT_FALSE(whole->get_header_value("ETag").empty());

            httplib::Headers range = {{"Range", "bytes=1-"}, {"If-Range", whole->get_header_value("ETag")}};
            auto rest = secure ? https.Get(c.path, range) : http.Get(c.path, range);
            ASSERT_TRUE(rest);
            EXPECT_EQ(rest->status, 206);
            EXPECT_EQ(rest->body, bytes.substr(1));
            EXPECT_EQ(rest->get_header_value("Content-Range"),
                      "bytes 1-" + std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));
            EXPECT_EQ(rest->get_header_value("Cache-Control"), c.cacheControl);
        }
    }
}

// A device resuming a download that broke off, with a Range request against nginx.
TEST_F(NginxServe, ResumesABrokenDownloadWithARangeRequest) {
    GTEST_SKIP()
        << "resumable downloads (a partial file kept beside its target, then Range with If-Range) "
           "are built on another branch; this case runs a device's resume against nginx once they land";
}

}  // namespace
