// The script package's download against real loopback servers: a package cut mid-way is resumed
// with a Range request at the next start, and a body without a length is refused for the content
// update's requests with its reason line while the "@U" download, which needs no length, takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/BootConfig.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/RawHttpServer.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/ExUtil.h"

namespace fs = std::filesystem;

namespace {

using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::RawHttpServer;
using testing_support::TempDir;
using testing_support::ZipBuilder;

std::string Descriptor(const std::string& zip, const std::string& md5) {
    return std::string("{\"") + content_format::kDescriptorZip + "\":\"" + zip + "\",\"" +
           content_format::kDescriptorMd5 + "\":\"" + md5 + "\"}";
}

// Returns whether the condition was met before the limit. Callers check the result, so a wait that
// runs out shows up as a test failure and not as a hang.
bool Pump(const std::function<bool()>& done) {
    return testing_support::PumpUntil(done, 20);
}

class ScriptFetch : public ::testing::Test {
  protected:
    // Both roots must point at the temporary folders before Configure runs, since init works from
    // the files there.
    void SetUp() override {
        host::Files::Get().setPackageRoot(package_.path());
        host::Files::Get().setWritablePath(writable_.path());
        // Big enough that a cut leaves a real part to resume from.
        ZipBuilder zip;
        zip.folder("ex/").add("ex/main.lua", "print('resumed')");
        for (int i = 0; i < 20; ++i) {
            // The letters come from a formula, so the package is built from the same text on each
            // run. For i = 1 and j = 2 the sum is 65, and 65 % 26 = 13 gives 'n'.
            std::string text;
            for (int j = 0; j < 400; ++j)
                text += char('a' + (i * 31 + j * 17) % 26);
            zip.add("ex/f" + std::to_string(i) + ".lua", "-- " + text);
        }
        package_bytes_ = zip.build();
    }
    // Runs before the fixture's members are destroyed, so no request is still pending when the
    // temporary folders go away.
    void TearDown() override {
        EXPECT_TRUE(Pump([] { return host::HttpClient::Get().pending() == 0; }));
    }

    void Configure(const std::string& url) {
        package_.write(
            "init/init.json",
            "{\"url\":\"" + url + "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true}");
        ASSERT_TRUE(testing_support::ConfigureFromInit());
    }
    bool Update() {
        int calls = 0;
        bool result = false;
        ExLuaSource::Get()->tryUpdate([&](bool ok) {
            ++calls;
            result = ok;
        });
        EXPECT_TRUE(Pump([&] { return calls > 0; }));
        EXPECT_TRUE(Pump([] { return host::HttpClient::Get().pending() == 0; }));
        host::StepFrames(2);
        EXPECT_EQ(calls, 1);
        return result;
    }
    std::string partial() const { return writable_.path() + ".lua.zip" + content_format::kPartialSuffix; }

    TempDir served_, package_, writable_;
    std::string package_bytes_;
};

TEST_F(ScriptFetch, ACutPackageIsCompletedWithARangeRequestAtTheNextStart) {
    HttpTestServer server(served_.path());
    server.setKeepAlive(false);
    ASSERT_TRUE(server.start());
    Configure(server.url());
    // The md5 is that of the whole package, so the file joined from both halves has to match it.
    served_.write(
        "v1/lua.json",
        Descriptor("game.zip", Kiv::MD5Util::Encode(package_bytes_.data(), uint32_t(package_bytes_.size()))));
    served_.write("v1/game.zip", package_bytes_);
    const size_t cut = package_bytes_.size() / 2;
    // Only the first request for the package is cut; the next start gets the rest.
    server.setFault("/v1/game.zip", HttpFault::DropMidBody(cut).Times(1));
    {
        host::LogCapture capture;
        EXPECT_FALSE(Update());
        EXPECT_TRUE(capture.contains("request " + server.url("/v1/game.zip") + " failed: body cut at " +
                                     std::to_string(cut) + " of " + std::to_string(package_bytes_.size()) +
                                     " bytes"));
    }
    // Nothing installed from the part; the part waits beside the package's place.
    EXPECT_FALSE(fs::exists(writable_.path() + ".lua.zip"));
    EXPECT_FALSE(fs::exists(writable_.path() + ".lua/ex/main.lua"));
    EXPECT_TRUE(fs::exists(partial()));

    server.resetCounts();
    EXPECT_TRUE(Update());
    // After the reset only the second start is counted: the descriptor is asked for again without
    // a Range, then the package from the cut onwards. A cut at 5000 would give "bytes=5000-".
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));
    EXPECT_EQ(writable_.read(".lua.zip"), package_bytes_);
    EXPECT_EQ(writable_.read(".lua/ex/main.lua"), "print('resumed')");
    EXPECT_FALSE(fs::exists(partial()));
}

// The package arrives in a file of its own beside the partial one; what a killed download left
// there is removed at the next start, and a finished one leaves only the kept package.
TEST_F(ScriptFetch, ABodyLeftByAKilledDownloadIsRemovedAndAFinishedOneLeavesNothing) {
    HttpTestServer server(served_.path());
    ASSERT_TRUE(server.start());
    Configure(server.url());
    served_.write(
        "v1/lua.json",
        Descriptor("game.zip", Kiv::MD5Util::Encode(package_bytes_.data(), uint32_t(package_bytes_.size()))));
    served_.write("v1/game.zip", package_bytes_);
    const std::string left = writable_.write(".lua.zip.exshell-part.body-3", "part of a body");
    EXPECT_TRUE(Update());
    EXPECT_FALSE(fs::exists(left));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(writable_.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".lua.zip", 0) == 0)
            beside.push_back(name);
    }
    EXPECT_EQ(beside, std::vector<std::string>{".lua.zip"});
    EXPECT_EQ(writable_.read(".lua.zip"), package_bytes_);
}

TEST_F(ScriptFetch, ABodyWithoutALengthIsRefusedForTheUpdateAndTakenForADownload) {
    // A well-formed descriptor, so the refusal comes from the missing length and not from the
    // text.
    const std::string body = Descriptor("game.zip", "0123456789abcdef0123456789abcdef");
    RawHttpServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    ASSERT_TRUE(server.start());
    Configure(server.url(""));
    {
        host::LogCapture capture;
        EXPECT_FALSE(Update());
        const std::vector<std::string> texts = capture.texts();
        // Guards the index size() - 2 below, which would wrap around with fewer than two lines.
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts.back(), "request " + server.url("/v1/lua.json") +
                                    " failed: body without Content-Length or chunking refused");
        // The update's own line comes before the request's failure line, so the order of the two
        // is checked as well.
        EXPECT_EQ(texts[texts.size() - 2], "Found local game.zip, compare md5 error.............1");
    }
    // The "@U" download asks without requiring a length: the same reply is a whole body there.
    std::string got;
    int calls = 0;
    ExUtil::Get()->requestURL(
        server.url("/file.bin"),
        [&](const char* data, size_t size) {
            ++calls;
            got.assign(data, size);
        },
        false);
    ASSERT_TRUE(Pump([&] { return calls > 0; }));
    EXPECT_EQ(got, body);
}

}  // namespace
