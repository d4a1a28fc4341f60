// The script folder and the kept script package on a real disk, against a real content server on
// loopback: a file where the script folder belongs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kiv/MD5Util.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/log/LogSink.h"
#include "platform/zip/ZipReader.h"
#include "support/FaultyFileSystem.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "update/ExInit.h"
#include "update/ExLuaSource.h"
#include "update/ExUtil.h"
#include "zip/ZipBuilder.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FaultyFileSystem;
using testing_support::HttpTestServer;
using testing_support::TempDir;
using testing_support::ZipBuilder;
using Op = FaultyFileSystem::Op;

std::string MD5(const std::string& bytes) {
    return Kiv::MD5Util::Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool Pump(const std::function<bool()>& done) {
    return testing_support::PumpUntil(done, 20);
}

class ScriptKeep : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<HttpTestServer>(served_.path());
        server_->setKeepAlive(false);
        ASSERT_TRUE(server_->start());
        host::Files::Get().setPackageRoot(package_.path());
        host::Files::Get().setWritablePath(writable_.path());
        package_.write("init/init.json",
                       "{\"url\":\"" + server_->url() +
                           "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true}");
        ASSERT_TRUE(ExInit::Get()->init());
        zip_ = ZipBuilder().folder("ex/").add("ex/main.lua", "print('kept')").build();
        served_.write("v1/lua.json", "{\"zip\":\"game.zip\",\"md5\":\"" + MD5(zip_) + "\"}");
        served_.write("v1/game.zip", zip_);
    }
    void TearDown() override {
        EXPECT_TRUE(Pump([] { return host::HttpClient::Get().pending() == 0; }));
    }

    // One run to its callback.
    bool update() {
        int calls = 0;
        bool result = false;
        ExLuaSource::Get()->tryUpdate([&](bool ok) {
            ++calls;
            result = ok;
        });
        EXPECT_TRUE(Pump([&] { return calls > 0; }));
        EXPECT_TRUE(Pump([] { return host::HttpClient::Get().pending() == 0; }));
        host::FrameLoop::Get().step(2);
        EXPECT_EQ(calls, 1);
        return result;
    }

    std::string scripts() const { return writable_.path() + ".lua/"; }
    std::string kept() const { return writable_.path() + ".lua.zip"; }
    bool installed() const {
        return fs::is_regular_file(scripts() + "ex/main.lua") &&
               writable_.read(".lua/ex/main.lua") == "print('kept')";
    }
    int downloads() const { return server_->requestCount("/v1/game.zip"); }

    TempDir served_, package_, writable_;
    std::unique_ptr<HttpTestServer> server_;
    std::string zip_;
};

// A file of that name would otherwise fail every start, and every retry after it, at the unzip.
TEST_F(ScriptKeep, AFileWhereTheScriptFolderBelongsIsReplacedByTheFolder) {
    fs::remove_all(scripts());
    writable_.write(".lua", "left by something else");
    ASSERT_TRUE(fs::is_regular_file(writable_.path() + ".lua"));
    EXPECT_TRUE(update());
    EXPECT_TRUE(installed());

    // Also when the package is the kept one rather than a download.
    fs::remove_all(scripts());
    writable_.write(".lua", "again");
    EXPECT_TRUE(update());
    EXPECT_TRUE(installed());
    EXPECT_EQ(downloads(), 1);
}

// Outside the writable path a file in the way is not the unzip's to remove.
TEST_F(ScriptKeep, AFileInTheWayOutsideTheWritablePathIsLeftAlone) {
    TempDir elsewhere;
    const std::string file = elsewhere.write("target", "not ours");
    const char* const dirs[] = {"target/", "target"};
    for (const char* dir : dirs) {
        SCOPED_TRACE(dir);
        auto archive = host::ZipReader::OpenFromBuffer(zip_.data(), zip_.size());
        host::LogCapture capture;
        EXPECT_TRUE(ExUtil::Get()->unzip(archive.get(), elsewhere.path() + dir));
        EXPECT_EQ(elsewhere.read("target"), "not ours");
        EXPECT_TRUE(capture.contains("unzip stopped: cannot write " + elsewhere.path() + dir));
    }
    // Nor is a path that climbs out of it by a ".." segment.
    const std::string climbing =
        writable_.path() + "../" + fs::path(elsewhere.path()).parent_path().filename().string() + "/target/";
    auto archive = host::ZipReader::OpenFromBuffer(zip_.data(), zip_.size());
    EXPECT_TRUE(ExUtil::Get()->unzip(archive.get(), climbing));
    EXPECT_EQ(elsewhere.read("target"), "not ours");
}

}  // namespace
