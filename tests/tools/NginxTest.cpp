// The production server is a real one: a published tree served by nginx with the repository's
// configuration (docs/nginx/exshell.conf), over HTTP and HTTPS, and a device's real start through
// the core doing a first install and an incremental update against it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
#include "simulator/log/LogCapture.h"
#include "support/Frames.h"
#include "support/NginxServer.h"
#include "support/Process.h"
#include "support/PublishedTree.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"
#include "support/hooks/TestHooks.h"
#include "update/ContentFormat.h"
#include "update/FileManifest.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Count;
using testing_support::NginxPath;

std::string Md5(const std::string& s) {
    return Kiv::MD5Util::Encode(s.data(), s.size());
}

// A loopback HTTP/1.1 proxy in front of a server that breaks one download off: the first response
// to a GET of `path` is passed on only up to `cutAt` bytes of its body, then the connection is
// closed, as a network that drops a phone's connection would. Every other exchange is passed on
// whole, one request at a time per connection, which is how the device's client talks. Started and
// stopped by the test's thread; a thread of its own accepts, and one per connection relays.
class CuttingProxy {
  public:
    CuttingProxy(int upstream, std::string path, size_t cutAt)
        : upstream_(upstream), path_(std::move(path)), cutAt_(cutAt) {}
    ~CuttingProxy() { stop(); }
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    bool start() {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
        return true;
    }
    void stop() {
        if (listen_ < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            shutdown(listen_, SHUT_RDWR);
            for (int fd : open_)
                shutdown(fd, SHUT_RDWR);
        }
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread& t : relays_)
            t.join();
        relays_.clear();
        close(listen_);
        listen_ = -1;
    }

    int port() const { return port_; }
    // The request heads sent for `path`, in order.
    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

  private:
    void acceptLoop() {
        for (;;) {
            const int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0)
                return;
            if (!track(fd)) {
                close(fd);
                return;
            }
            relays_.emplace_back([this, fd] { relay(fd); });
        }
    }

    // False once the proxy is stopping (the descriptor is then not taken).
    bool track(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return false;
        open_.push_back(fd);
        return true;
    }
    void release(int fd) {
        if (fd < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        }
        close(fd);
    }

    static bool ReadSome(int fd, std::string* into) {
        char buffer[16384];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        into->append(buffer, static_cast<size_t>(n));
        return true;
    }
    static bool SendAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `text` holds a whole head; its length with the blank line, or 0 when the peer
    // closed first.
    static size_t ReadHead(int fd, std::string* text) {
        size_t end;
        while ((end = text->find("\r\n\r\n")) == std::string::npos) {
            if (!ReadSome(fd, text))
                return 0;
        }
        return end + 4;
    }
    static size_t ContentLength(std::string head) {
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        const size_t at = head.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }

    void relay(int client) {
        int server = -1;
        std::string fromClient;
        for (;;) {
            const size_t headSize = ReadHead(client, &fromClient);
            if (headSize == 0)
                break;
            const std::string head = fromClient.substr(0, headSize);
            fromClient.erase(0, headSize);
            if (server < 0) {
                server = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(upstream_));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (server < 0 || !track(server)) {
                    if (server >= 0)
                        close(server);
                    server = -1;
                    break;
                }
                if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                    break;
            }
            const std::string line = "GET " + path_ + " ";
            const bool asked = head.compare(0, line.size(), line) == 0;
            bool cut = false;
            if (asked) {
                std::lock_guard<std::mutex> lock(mutex_);
                heads_.push_back(head);
                cut = !cutDone_;
                cutDone_ = true;
            }
            if (!SendAll(server, head.data(), head.size()))
                break;
            std::string answer;
            const size_t answerHead = ReadHead(server, &answer);
            if (answerHead == 0)
                break;
            const size_t length = ContentLength(answer.substr(0, answerHead));
            const size_t pass = answerHead + (cut ? std::min(cutAt_, length) : length);
            while (answer.size() < pass && ReadSome(server, &answer)) {
            }
            if (answer.size() < pass || !SendAll(client, answer.data(), pass) || cut)
                break;
        }
        release(server);
        release(client);
    }

    const int upstream_;
    const std::string path_;
    const size_t cutAt_;
    int listen_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> relays_;  // the acceptor's until it has ended
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool cutDone_ = false;
    std::vector<int> open_;
    std::vector<std::string> heads_;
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
        ASSERT_TRUE(nginx_.start(public_, work_.path() + "nginx/", &cert_, &why)) << why;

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
    bool boot(bool https) { return start(url(https), https) && load(); }

    // A real start through the core against `base`, up to the main script's preload answer.
    bool start(const std::string& base, bool https) {
        testing_support::ResetEngine();
        host::ImageLoader::Get().clearCache();
        host::TestHooks::ResetResourceCatalogue();
        host::HttpClient::Get().setCaFile(https ? cert_.caFile : "");
        app_.write("init/init.json",
                   R"({"url": ")" + base +
                       R"(", "version": "1", "lua_hot": true, "lua_config": "lua_config.json",)" +
                       R"( "res_hot": true, "res_config": "res_config.json"})");
        host::Files::Get().setPackageRoot(app_.path());
        host::Files::Get().setWritablePath(data_.path());
        host::GlView::Get().setFrameSize(640, 480);
        host::ScriptEngine* engine = host::ScriptEngine::Get();
        engine->executeString("preloaded = nil");
        host::SceneManager::Get().runWithScene(host::Scene::create());
        ExGame::Get()->run();
        if (!testing_support::PumpUntil([&] { return global("return preloaded and 1 or 0") == 1; }, 30)) {
            ADD_FAILURE() << "the start did not reach the main script's preload answer";
            return false;
        }
        EXPECT_EQ(global("return preloaded:find('preload,ok', 1, true) and 1 or 0"), 1);
        return true;
    }

    // The game's one resource download, as a game's scripts ask for it, until it reached 100% (true)
    // or `stop` holds (false).
    bool load(const std::function<bool()>& stop = [] { return false; }) {
        global("ExCallC('@R,load,0')");
        bool complete = false;
        testing_support::PumpUntil(
            [&] {
                complete = global("return tonumber(ExCallC('@R,get%25,0'))") == 100;
                return complete || stop();
            },
            30);
        return complete;
    }

    int global(const char* code) { return host::ScriptEngine::Get()->executeString(code); }

    std::string installed(const std::string& rel) const {
        std::string s;
        exshell::ReadWholeFile(data_.path() + ".res/common/" + rel, &s);
        return s;
    }

    testing_support::TempDir work_, project_, app_, data_;
    std::string public_ = work_.path() + "public";
    TestCertFiles cert_;
    testing_support::NginxServer nginx_;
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
    // The script files' manifest and a file of its store, named by their SHA-256.
    std::string descriptorText, manifestText;
    ASSERT_TRUE(exshell::ReadWholeFile(public_ + "/1/lua_config.json", &descriptorText));
    content_format::Descriptor descriptor;
    ASSERT_TRUE(content_format::ReadDescriptor(descriptorText.data(), descriptorText.size(), &descriptor,
                                               nullptr, nullptr));
    const std::string manifestNamed = "/1/" + descriptor.files.manifest;
    ASSERT_TRUE(exshell::ReadWholeFile(public_ + manifestNamed, &manifestText));
    std::vector<file_manifest::Entry> entries;
    ASSERT_TRUE(file_manifest::ReadManifest(manifestText.data(), manifestText.size(), &entries, nullptr));
    ASSERT_FALSE(entries.empty());
    const std::string storeNamed = "/1/" + file_manifest::StoreName(entries[0].sha256);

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
        {manifestNamed, forGood},
        {storeNamed, forGood},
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

// A device resuming a download that broke off: the cut body is kept beside its target, and the
// next attempt asks nginx for the rest with Range and If-Range, is answered 206, and the file
// completes and verifies.
TEST_F(NginxServe, ResumesABrokenDownloadWithARangeRequest) {
    std::string big;
    for (size_t i = 0; i < 200000; ++i)
        big += static_cast<char>('A' + (i * 7 + i / 1000) % 26);
    project_.write("res/common/big.bin", big);
    const std::string path = "/1/res/common/big.bin";
    const size_t cutAt = 70000;
    CuttingProxy proxy(nginx_.httpPort(), path, cutAt);
    ASSERT_TRUE(proxy.start());
    const std::string base = "http://127.0.0.1:" + std::to_string(proxy.port());
    {
        exshell::PublishOptions o;
        o.projectFile = project_.path() + "content.json";
        o.outDir = public_;
        o.url = base;
        exshell::PublishReport report;
        ASSERT_TRUE(exshell::Publish(o, &report)) << report.error;
    }
    const std::string partial = data_.path() + ".res/common/big.bin" + content_format::kPartialSuffix;

    host::LogCapture log;
    ASSERT_TRUE(start(base, false));
    EXPECT_FALSE(load([&] { return log.contains("load item common/big.bin failed, break"); }));
    EXPECT_TRUE(log.contains("request " + base + path + " failed: body cut at " + std::to_string(cutAt) +
                             " of " + std::to_string(big.size()) + " bytes"))
        << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(fs::exists(data_.path() + ".res/common/big.bin"));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_EQ(installed("b.txt"), "first b\n");

    const size_t before = nginx_.accessLog().size();
    ASSERT_TRUE(load());
    EXPECT_EQ(installed("big.bin"), big);
    EXPECT_TRUE(log.contains("load item common/big.bin ok 1"));
    EXPECT_FALSE(fs::exists(partial));
    const std::vector<std::string> heads = proxy.heads();
    ASSERT_EQ(heads.size(), 2u) << ::testing::PrintToString(heads);
    EXPECT_EQ(Count(heads[0], "Range:"), 0u) << heads[0];
    EXPECT_EQ(Count(heads[1], "\r\nRange: bytes=" + std::to_string(cutAt) + "-\r\n"), 1u) << heads[1];
    EXPECT_EQ(Count(heads[1], "\r\nIf-Range: \""), 1u) << heads[1];
    const std::string second = nginx_.accessLog().substr(before);
    EXPECT_EQ(Count(second, "GET " + path + " HTTP/1.1\" 206 " + std::to_string(big.size() - cutAt) + " "),
              1u)
        << second;
    // The files installed before the cut are not asked for again; the one after it is.
    EXPECT_EQ(Count(second, "GET /1/res/common/a.png "), 0u) << second;
    EXPECT_EQ(Count(second, "GET /1/res/common/b.txt "), 0u) << second;
    EXPECT_EQ(installed("ui/button.txt"), "a file in a subfolder\n");
}

}  // namespace
