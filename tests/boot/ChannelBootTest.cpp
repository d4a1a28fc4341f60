// init.json's "channels": the start fetches from the channel's folder, "@U","channel" answers and
// switches it for the next start, and without the key the address is the plain one. Content from
// the real publisher on a real loopback server, the real start sequence.
#include <gtest/gtest.h>

#include <string>

#include "BootFixture.h"
#include "exshell/Publisher.h"
#include "platform/http/HttpClient.h"
#include "platform/scene/Label.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/LuaRun.h"
#include "support/hooks/TestHooks.h"

namespace boot_test {
namespace {

using testing_support::RunLua;

class ChannelBootTest : public ContentBootTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ContentBootTest::SetUp());
        writeLoadingFlash();
        // One folder per channel, and the plain one, each with a main script that names it.
        for (const std::string channel : {"production", "staging", ""})
            publish(channel);
    }
    void publish(const std::string& channel) {
        project.write("scripts/ex/main.lua", "boots = (boots or 0) + 1\nluaprint('main of " +
                                                 (channel.empty() ? std::string("no channel") : channel) +
                                                 "')\n");
        project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"}})");
        exshell::PublishOptions options = publishing();
        options.channel = channel;
        publishWith(options);
    }
    void writeChannelInit(const std::string& channelsJson) {
        writeInit(R"({"url": ")" + server.url() + R"(", "version": "1", "lua_hot": true,
                      "lua_config": "lua_config.json")" +
                  (channelsJson.empty() ? "" : R"(, "channels": )" + channelsJson) + "}");
    }
    // Runs a start to its end: true when the main script ran, false when the page shows an error.
    bool start() {
        freshEngine();
        log.clear();
        return launchToEnd();
    }
};

TEST_F(ChannelBootTest, TheFirstChannelIsFollowedUntilTheScriptsSwitchToAnotherListedOne) {
    writeChannelInit(R"(["production", "staging"])");
    // A kept choice the build no longer lists counts as none.
    data.write(".channel", "nightly\n");
    ASSERT_TRUE(start());
    EXPECT_TRUE(log.contains("main of production", "PXPXHH-lua"));
    EXPECT_EQ(server.requestCount("/production/1/lua_config.json"), 1);
    EXPECT_EQ(server.requestCount("/1/lua_config.json"), 0);
    EXPECT_EQ(RunLua("return ExCallC('@U,channel')"), "production");

    // An unlisted name is refused with a reply and changes nothing.
    EXPECT_EQ(RunLua("return ExCallC('@U,channel,nightly')"), "error channel nightly is not listed");
    EXPECT_EQ(RunLua("return ExCallC('@U,channel,../1')"), "error channel ../1 is not listed");
    EXPECT_EQ(data.read(".channel"), "nightly\n");
    // A listed one is kept; this start stays on its channel.
    EXPECT_EQ(RunLua("return ExCallC('@U,channel,staging')"), "0");
    EXPECT_EQ(RunLua("return ExCallC('@U,channel')"), "production");

    ASSERT_TRUE(start());
    EXPECT_TRUE(log.contains("main of staging", "PXPXHH-lua"));
    EXPECT_EQ(server.requestCount("/staging/1/lua_config.json"), 1);
    EXPECT_EQ(RunLua("return ExCallC('@U,channel')"), "staging");

    // Back again, and it stays across further starts.
    EXPECT_EQ(RunLua("return ExCallC('@U,channel,production')"), "0");
    ASSERT_TRUE(start());
    ASSERT_TRUE(start());
    EXPECT_TRUE(log.contains("main of production", "PXPXHH-lua"));
    EXPECT_EQ(server.requestCount("/staging/1/lua_config.json"), 1);
}

TEST_F(ChannelBootTest, WithoutChannelsTheAddressIsThePlainOneAndTheCommandIsRefused) {
    writeChannelInit("");
    data.write(".channel", "staging\n");
    ASSERT_TRUE(start());
    EXPECT_TRUE(log.contains("main of no channel", "PXPXHH-lua"));
    EXPECT_EQ(server.requestCount("/1/lua_config.json"), 1);
    EXPECT_EQ(server.requestCount("/staging/1/lua_config.json"), 0);
    EXPECT_EQ(RunLua("return ExCallC('@U,channel')"), "");
    EXPECT_EQ(RunLua("return ExCallC('@U,channel,staging')"), "error channels are off");
}

TEST_F(ChannelBootTest, ChannelsThatAreNotAListOfNamesStopTheFirstStep) {
    for (const std::string bad :
         {R"("staging")", "[]", "[1]", R"(["a/b"])", R"([""])", R"(["ok", "no way"])"}) {
        SCOPED_TRACE(bad);
        server.resetCounts();
        writeChannelInit(bad);
        EXPECT_FALSE(start());
        EXPECT_EQ(label()->text(), "Failed: 1");
        EXPECT_TRUE(log.contains("init.json: channels is not a list of channel names"));
        EXPECT_EQ(server.totalRequests(), 0);
    }
}

}  // namespace
}  // namespace boot_test
