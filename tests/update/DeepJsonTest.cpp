// A script package descriptor nested far deeper than a recursive parse survives, served over
// loopback as a content server would: the update refuses it with its usual code and goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "boot/ExInit.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/BootConfig.h"
#include "support/DeepJson.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"

namespace {

using testing_support::HttpTestServer;
using testing_support::TempDir;

TEST(DeepJson, ADeepDescriptorIsRefusedWithItsCode) {
    TempDir served, package, writable;
    HttpTestServer server(served.path());
    server.setKeepAlive(false);
    ASSERT_TRUE(server.start());
    host::Files::Get().setPackageRoot(package.path());
    host::Files::Get().setWritablePath(writable.path());
    package.write(
        "init/init.json",
        "{\"url\":\"" + server.url() + "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true}");
    ASSERT_TRUE(testing_support::ConfigureFromInit());

    // Broken off: not JSON (2). Complete: a root without the two text members (3).
    for (const auto& deep : testing_support::DeepTexts(content_format::kDescriptorZip)) {
        SCOPED_TRACE(deep.what);
        served.write("v1/lua.json", deep.text);
        host::LogCapture capture;
        int calls = 0;
        bool result = true;
        ExLuaSource::Get()->tryUpdate([&](bool ok) {
            ++calls;
            result = ok;
        });
        ASSERT_TRUE(testing_support::PumpUntil([&] { return calls > 0; }, 20));
        ASSERT_TRUE(testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 20));
        host::StepFrames(2);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(result);
        const std::string line =
            "Found local game.zip, compare md5 error............." + std::to_string(deep.closed ? 3 : 2);
        ASSERT_FALSE(capture.texts().empty());
        EXPECT_EQ(capture.texts().back(), line);
        EXPECT_EQ(capture.count(line), 1u);
        EXPECT_TRUE(writable.read(".lua.zip").empty()) << "nothing is fetched or kept";
    }
    EXPECT_EQ(server.requestCount("/v1/lua.json"), 4);
}

}  // namespace
