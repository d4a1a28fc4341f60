// Field reports ("report_url") through whole starts: installs, rollbacks, offline starts and
// refusals posted to the real collector (the content server's report route over a SQLite file),
// the queue kept in the data folder while the collector is down or hangs, and nothing at all
// without the key. Content is published by the host program's publisher and served on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <lua.hpp>

#include "BootFixture.h"
#include "exshell/ContentServer.h"
#include "exshell/Publisher.h"
#include "exshell/reports/ReportRoutes.h"
#include "exshell/reports/ReportStore.h"
#include "kiv/MD5Util.h"
#include "kiv/ShellLevel.h"
#include "platform/http/HttpClient.h"
#include "platform/scene/Label.h"
#include "platform/script/ScriptEngine.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/PublishedTree.h"
#include "update/ContentFormat.h"
#include "update/FieldReport.h"
#include "update/FileManifest.h"
#include "update/UpdateSettings.h"

namespace fs = std::filesystem;

namespace boot_test {
namespace {

const char kGood[] = "version = 'good'\nExCallC('@U,ready')\n";
const char kBad[] = "version = 'bad'\nerror('boom')\n";

// A collector that takes the connection and never answers: the device's POST hangs.
class HungCollector {
  public:
    HungCollector() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~HungCollector() { close(); }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class FieldReports : public ContentBootTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ContentBootTest::SetUp());
        ASSERT_TRUE(store.open(reportFile(), true, nullptr));
    }
    void TearDown() override {
        // A hung report is dropped with the network threads, as at a process's end.
        host::HttpClient::Get().shutdown();
        if (collector)
            collector->stop();
        ContentBootTest::TearDown();
    }
    std::string reportFile() const { return reports.path() + "reports.db"; }
    std::string queueFile() const { return data.path() + ".reports"; }

    // The real collector on `port` (0: a free one); returns its report address.
    std::string startCollector(int port = 0) {
        collector = std::make_unique<exshell::ContentServer>();
        exshell::RouteReports(collector.get(), &store, served.path());
        std::string why;
        EXPECT_TRUE(collector->start(served.path(), "127.0.0.1", port, nullptr, &why)) << why;
        return "http://127.0.0.1:" + std::to_string(collector->port()) + exshell::kReportPath;
    }

    std::string publish(const std::string& main) {
        project.write("scripts/ex/main.lua", main);
        project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"}})");
        exshell::PublishOptions options = publishing();
        options.channel = channel;
        publishWith(options);
        const std::string folder = (channel.empty() ? "" : channel + "/") + "1/";
        const std::string zip =
            served.read(folder + testing_support::PackageIn(served.read(folder + "lua_config.json")));
        return Kiv::MD5Util::Encode(zip.data(), static_cast<uint32_t>(zip.size()));
    }
    // `reportUrl` empty: the key is left out. `files`: the update by the file ("lua_files").
    void writeInitWith(const std::string& reportUrl, bool offline = false, bool files = false) {
        std::string json =
            R"({"url": ")" + server.url() +
            R"(", "version": "1", "lua_hot": true, "res_hot": false, "lua_config": "lua_config.json", )"
            R"("lua_rollback": true, "lua_offline": )" +
            (offline ? "true" : "false");
        if (files)
            json += R"(, "lua_files": true)";
        if (!reportUrl.empty())
            json += R"(, "report_url": ")" + reportUrl + "\"";
        if (!channel.empty())
            json += R"(, "channels": [")" + channel + R"(", "production"])";
        writeInit(json + "}");
    }
    // One start as after a launch of the process; waits until a main script ran or a step failed.
    void start() {
        freshEngine();
        setVersion(nullptr);
        launch();
        ASSERT_TRUE(testing_support::PumpUntil([&] { return !version().empty() || failed(); }, 20));
        advance(0.1);
    }
    std::string version() const {
        lua_State* L = host::ScriptEngine::Get()->state();
        lua_getglobal(L, "version");
        std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        lua_pop(L, 1);
        return value;
    }
    void setVersion(const char* value) {
        lua_State* L = host::ScriptEngine::Get()->state();
        if (value)
            lua_pushstring(L, value);
        else
            lua_pushnil(L);
        lua_setglobal(L, "version");
    }
    bool failed() const {
        const std::string text = label() ? std::string(label()->text()) : std::string();
        return text == "1" || text == "2" || text == "3";
    }

    struct Row {
        std::string outcome, reason, release, channel, device;
        long long shell = 0;
    };
    // What the collector's file holds, read with SQLite itself.
    std::vector<Row> rows() const {
        std::vector<Row> out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(reportFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(
                db, "SELECT outcome, reason, release, channel, device, shell FROM reports ORDER BY id", -1,
                &s, nullptr);
            while (s && sqlite3_step(s) == SQLITE_ROW) {
                auto text = [s](int i) {
                    const unsigned char* t = sqlite3_column_text(s, i);
                    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
                };
                out.push_back({text(0), text(1), text(2), text(3), text(4), sqlite3_column_int64(s, 5)});
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return out;
    }
    bool waitForRows(size_t n) {
        return testing_support::PumpUntil([&] { return rows().size() >= n; }, 10);
    }
    size_t queued() const {
        std::ifstream in(queueFile());
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += !line.empty();
        return n;
    }

    // The digest of the tree the served descriptor names.
    std::string treeDigest() const {
        const std::string folder = (channel.empty() ? "" : channel + "/") + "1/";
        const std::string text = served.read(folder + "lua_config.json");
        content_format::Descriptor d;
        EXPECT_TRUE(content_format::ReadDescriptor(text.data(), text.size(), &d, nullptr, nullptr));
        EXPECT_FALSE(d.files.sha256.empty()) << "published with the script files";
        return d.files.sha256;
    }
    void installAndRollBack(bool files);

    // The channel publish() writes into and the app follows first ("": channels off).
    std::string channel;
    testing_support::TempDir reports;
    exshell::ReportStore store;
    std::unique_ptr<exshell::ContentServer> collector;
};

// A package is reported under its MD5, a tree installed by the file under its manifest's digest.
void FieldReports::installAndRollBack(bool files) {
    channel = "staging";
    writeInitWith(startCollector(), false, files);
    std::string good = publish(kGood);
    if (files)
        good = treeDigest();
    start();
    ASSERT_EQ(version(), "good");
    ASSERT_TRUE(waitForRows(1));

    std::string bad = publish(kBad);
    if (files)
        bad = treeDigest();
    start();
    ASSERT_EQ(version(), "good") << "rolled back";
    ASSERT_TRUE(waitForRows(3));
    ASSERT_TRUE(testing_support::PumpUntil([&] { return queued() == 0; }, 10))
        << "sent reports leave the queue";

    const std::vector<Row> got = rows();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].outcome, "installed");
    EXPECT_EQ(got[0].release, good);
    EXPECT_EQ(got[1].outcome, "installed");
    EXPECT_EQ(got[1].release, bad);
    EXPECT_EQ(got[2].outcome, "rolled_back");
    EXPECT_EQ(got[2].release, bad);
    EXPECT_NE(got[2].reason.find("main script error: "), std::string::npos) << got[2].reason;
    EXPECT_NE(got[2].reason.find("boom"), std::string::npos) << got[2].reason;
    for (const Row& r : got) {
        EXPECT_EQ(r.shell, shell_api::kLevel);
        EXPECT_EQ(r.channel, "staging");
        EXPECT_EQ(r.device.size(), 32u);
        EXPECT_EQ(r.device, got[0].device) << "one device, one hash";
    }
}

TEST_F(FieldReports, InstallsAndRollbacksReachTheCollector) {
    installAndRollBack(false);
}

TEST_F(FieldReports, InstallsAndRollbacksOfATreeReachTheCollector) {
    installAndRollBack(true);
}

TEST_F(FieldReports, WithoutTheKeyNothingIsWrittenOrSent) {
    // The collector runs, but the app does not name it.
    startCollector();
    writeInitWith("");
    publish(kGood);
    start();
    ASSERT_EQ(version(), "good");
    publish(kBad);
    start();
    ASSERT_EQ(version(), "good");
    testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 10);
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(fs::exists(queueFile()));
}

TEST_F(FieldReports, AHungCollectorNeitherDelaysTheStartNorLosesTheReport) {
    HungCollector hung;
    ASSERT_GT(hung.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(hung.port()) + exshell::kReportPath;
    writeInitWith(url);
    const std::string good = publish(kGood);
    start();
    ASSERT_EQ(version(), "good");
    // The report is still on its way, yet nothing counts as transferring: the virtual-time driver,
    // which waits for transfers before each frame, goes on.
    EXPECT_GE(host::HttpClient::Get().pending(), 1u);
    EXPECT_EQ(host::HttpClient::Get().transferring(), 0u);
    EXPECT_EQ(queued(), 1u);

    // The next start (a new process) with the collector back on that address sends it.
    host::HttpClient::Get().shutdown();
    hung.close();
    startCollector(hung.port());
    start();
    ASSERT_EQ(version(), "good");
    ASSERT_TRUE(waitForRows(1));
    EXPECT_EQ(rows()[0].outcome, "installed");
    EXPECT_EQ(rows()[0].release, good);
    EXPECT_TRUE(testing_support::PumpUntil([&] { return queued() == 0; }, 10));
}

TEST_F(FieldReports, OfflineStartsAndRefusalsAreReported) {
    const std::string url = startCollector();
    writeInitWith(url, true);
    const std::string good = publish(kGood);
    start();
    ASSERT_TRUE(waitForRows(1));

    // The content server is down: the kept package starts.
    server.stop();
    start();
    ASSERT_EQ(version(), "good");
    ASSERT_TRUE(waitForRows(2));
    EXPECT_EQ(rows()[1].outcome, "offline_start");
    EXPECT_EQ(rows()[1].release, good);

    // A descriptor whose digest the package does not have.
    ASSERT_TRUE(server.start());
    publish("version = 'other'\nExCallC('@U,ready')\n");
    const std::string wrong(32, 'a');
    std::string descriptor = served.read("1/lua_config.json");
    const size_t at = descriptor.find("\"md5\"");
    ASSERT_NE(at, std::string::npos);
    const size_t begin = descriptor.find('"', at + 5) + 1;
    descriptor.replace(begin, 32, wrong);
    served.write("1/lua_config.json", descriptor);
    start();
    ASSERT_TRUE(waitForRows(3));
    EXPECT_EQ(rows()[2].outcome, "refused");
    EXPECT_EQ(rows()[2].release, wrong);
    EXPECT_NE(rows()[2].reason.find("digest differs"), std::string::npos) << rows()[2].reason;
    // Without channels no report names one.
    for (const Row& r : rows())
        EXPECT_EQ(r.channel, "");
}

// A tree installed by the file starts offline as the kept package does, and is reported the same
// way, under its manifest's digest; without the key nothing is queued or sent.
TEST_F(FieldReports, AnOfflineStartOfATreeInstalledByTheFileIsReportedOnlyWithTheKey) {
    const std::string url = startCollector();
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "report_url" : "no report_url");
        if (withKey) {
            ASSERT_TRUE(server.start()) << "stopped by the case before";
        }
        writeInitWith(withKey ? url : "", true, true);
        publish(withKey ? kGood : "version = 'first'\nExCallC('@U,ready')\n");
        content_format::Descriptor d;
        const std::string descriptor = served.read("1/lua_config.json");
        ASSERT_TRUE(
            content_format::ReadDescriptor(descriptor.data(), descriptor.size(), &d, nullptr, nullptr));
        start();
        ASSERT_EQ(version(), withKey ? "good" : "first");
        ASSERT_TRUE(fs::exists(data.path() + ".lua/" + file_manifest::kInstalledName))
            << "a tree, not a package";

        server.stop();
        log.clear();
        start();
        ASSERT_EQ(version(), withKey ? "good" : "first");
        EXPECT_TRUE(log.contains("offline start with the kept script files " + d.files.sha256));
        if (!withKey) {
            testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 10);
            EXPECT_TRUE(rows().empty());
            EXPECT_FALSE(fs::exists(queueFile()));
            continue;
        }
        ASSERT_TRUE(waitForRows(2));
        const std::vector<Row> got = rows();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].outcome, "installed");
        EXPECT_EQ(got[1].outcome, "offline_start");
        for (const Row& r : got) {
            EXPECT_EQ(r.release, d.files.sha256);
            EXPECT_EQ(r.reason, "");
            EXPECT_EQ(r.channel, "");
            EXPECT_EQ(r.shell, shell_api::kLevel);
        }
    }
}

// A storm of outcomes with the collector refusing connections: the queue keeps the newest
// reports up to its bound and the data folder never grows past it.
TEST_F(FieldReports, AReportStormStaysWithinTheQueueBound) {
    HungCollector closed;
    const int port = closed.port();
    closed.close();
    update::Settings settings;
    settings.reportUrl = "http://127.0.0.1:" + std::to_string(port) + "/r";
    settings.reportQueue = queueFile();
    update::Configure(settings);
    const size_t bound = field_report::kMaxQueued * (field_report::kMaxReportBytes + 1);
    for (int i = 0; i < 300; ++i) {
        field_report::Record(field_report::Outcome::kRefused, "",
                             "reason " + std::to_string(i) + std::string(900, 'x'));
        ASSERT_LE(fs::file_size(queueFile()), bound) << "after report " << i;
        if (i % 50 == 0)
            testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 10);
    }
    EXPECT_EQ(queued(), field_report::kMaxQueued);
    std::ifstream in(queueFile());
    std::string last;
    for (std::string line; std::getline(in, line);)
        last = line;
    EXPECT_NE(last.find("reason 299"), std::string::npos) << "the newest report is kept";
    update::Configure({});
}

}  // namespace
}  // namespace boot_test
