// The "@U" commands from a real script: replies, downloads from a real loopback HTTP server, the
// restart and the image transform of a file.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "bridge/ExLuaC.h"
#include "kiv/ImageDecoder.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/LuaRun.h"
#include "support/TestSupport.h"
#include "support/hooks/TestHooks.h"

namespace {

using testing_support::RunLua;

// The message goes into a single-quoted Lua string as it stands, so it must hold no quote,
// backslash or line break.
std::string Call(const std::string& message) {
    return RunLua("return ExCallC('" + message + "')");
}

// Copies the Lua table `events`, which SetUp creates and ExCallLua appends to, one chunk per
// entry. Lua counts from 1, hence the loop from 1 to n inclusive.
std::vector<std::string> Events() {
    std::vector<std::string> out;
    // If the table does not exist, RunLua gives an error text instead of a number and std::stoi
    // throws.
    int n = std::stoi(RunLua("return #events"));
    for (int i = 1; i <= n; ++i)
        out.push_back(RunLua("return events[" + std::to_string(i) + "]"));
    return out;
}

// Each test starts with an empty `events` table that records what native code sends to ExCallLua,
// and with no image transform.
class UtilCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::ResetEngine();
        ExLuaC::Get()->initialize();
        // A chunk that returns nothing reads as "nil"; any other text means that the recorder was
        // not installed.
        ASSERT_EQ(RunLua("events = {} function ExCallLua(m) events[#events + 1] = m end"), "nil");
        ExLuaC::Get()->setImageTransform(nullptr);
    }
    // The transform sits in the ExLuaC object that the tests share. Left set, it would make a
    // later imageEncryption really rewrite its file.
    void TearDown() override {
        ExLuaC::Get()->setImageTransform(nullptr);
        testing_support::ResetEngine();
    }
    // path() ends with a separator: the tests append file names straight to it.
    testing_support::TempDir dir_;
};

// The number after OnLuaUtilCall counts the comma-separated fields with "@U" included, so "@U,"
// has 2, the second one empty. Surplus fields are ignored, operation names are case-sensitive, and
// a file that cannot be found gives an empty reply instead of an error text.
TEST_F(UtilCommands, Replies) {
    std::string file = dir_.write("abc.txt", "abc");
    struct Case {
        std::string message;
        std::string reply;
        std::vector<std::string> log;  // after "[C]ExCallFromLua arg: ..."
    } cases[] = {
        {"@U,md5-file", "error args count for md5-file", {"OnLuaUtilCall 2"}},
        {"@U,md5-file," + file, "900150983cd24fb0d6963f7d28e17f72", {"OnLuaUtilCall 3"}},
        {"@U,md5-file," + file + ",extra", "900150983cd24fb0d6963f7d28e17f72", {"OnLuaUtilCall 4"}},
        {"@U,md5-file,nofile", "", {"OnLuaUtilCall 3"}},
        {"@U,download,a,b", "error args count for download", {"OnLuaUtilCall 4"}},
        {"@U,MD5-FILE,x", "", {"OnLuaUtilCall 3", "invalid operation MD5-FILE"}},
        {"@U,", "", {"OnLuaUtilCall 2", "invalid operation "}},
        {"%40U,imageEncryption," + file, "0", {"OnLuaUtilCall 3"}},
        {"@U,imageEncryption", "0", {"OnLuaUtilCall 2"}},
    };
    for (const auto& c : cases) {
        // A new capture for each row, so the exact comparison below sees this row's lines alone.
        host::LogCapture capture;
        EXPECT_EQ(Call(c.message), c.reply) << c.message;
        // The log quotes the message before it is decoded: the "%40U" row is dispatched as "@U"
        // but logged as it was sent.
        std::vector<std::string> log = {"[C]ExCallFromLua arg: " + c.message};
        log.insert(log.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(capture.texts(), log) << c.message;
    }
    // With "img_enc" off the file was left alone.
    EXPECT_EQ(dir_.read("abc.txt"), "abc");
    // The dispatcher never passes fewer than two fields on; the handler still answers.
    EXPECT_EQ(ExLuaC::OnLuaUtilCall({"@U"}), "error args count");
    // These commands answer through the return value of ExCallC alone.
    EXPECT_EQ(Events(), std::vector<std::string>{});
}

// A download call returns "" at once; its outcome comes later as an ExCallLua message of the form
// "@U", "download", status, tag. The status is empty on success.
TEST_F(UtilCommands, DownloadsReportTheirOwnStatusAndTag) {
    testing_support::TempDir served;
    std::string body(100000, '\0');
    // Since 7 is odd, each run of 256 bytes holds all byte values: index 1 gives 10, a line feed,
    // and index 219 gives 1536, a NUL. A copy made as text or cut at a NUL would differ.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 + 3);
    served.write("pack.bin", body);
    served.write("small.txt", "hello");
    testing_support::HttpTestServer server(served.path());
    ASSERT_TRUE(server.start());
    // A port that refuses: a server that was started and stopped again.
    testing_support::HttpTestServer gone(served.path());
    // Starting it first gives the URL a real port, on which nobody listens after the stop.
    ASSERT_TRUE(gone.start());
    gone.stop();

    // WriteError stands for a target folder that does not exist, AccessURLError for both a refused
    // connection and a file the server lacks. The last row shows that an empty tag is reported
    // too.
    struct Case {
        std::string path, url, tag, status;
    } cases[] = {
        {dir_.path() + "pack.bin", server.url("/pack.bin"), "t1", ""},
        {dir_.path() + "refused.bin", gone.url("/pack.bin"), "t,2", "AccessURLError"},
        {dir_.path() + "nofolder/small.txt", server.url("/small.txt"), "t3", "WriteError"},
        {dir_.path() + "missing.txt", server.url("/missing.txt"), "t4", "AccessURLError"},
        {dir_.path() + "small.txt", server.url("/small.txt"), "", ""},
    };
    // Several downloads at once; the tag tells them apart.
    host::LogCapture capture;
    for (const auto& c : cases) {
        // Joined by hand, the tag "t,2" would split into two fields; packCLMsg escapes what it
        // packs, as the "%40U" in the events shows.
        std::string message = ExLuaC::packCLMsg({"@U", "download", c.path, c.url, c.tag});
        EXPECT_EQ(Call(message), "") << c.tag;
        EXPECT_TRUE(capture.contains(c.path + " " + c.url)) << c.tag;
    }
    // No frame has run since the calls, so nothing may have reached the script yet.
    EXPECT_EQ(Events(), std::vector<std::string>{});
    ASSERT_TRUE(testing_support::PumpUntil([&] { return RunLua("return #events") == "5"; }, 30));
    std::vector<std::string> events = Events(), expected;
    for (const auto& c : cases)
        expected.push_back(ExLuaC::packCLMsg({"@U", "download", c.status, c.tag}));
    // Downloads finish in no fixed order, so both lists are sorted before they are compared.
    std::sort(events.begin(), events.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(events, expected);
    // A success has an empty status field: two commas in a row.
    EXPECT_NE(std::find(events.begin(), events.end(), "%40U,download,,t1"), events.end());
    EXPECT_EQ(dir_.read("pack.bin"), body);
    EXPECT_EQ(dir_.read("small.txt"), "hello");
    // A failed download leaves no empty or partial file at its path.
    EXPECT_FALSE(host::Files::Get().exists(dir_.path() + "refused.bin"));
    EXPECT_FALSE(host::Files::Get().exists(dir_.path() + "missing.txt"));
    // Nothing more arrives later.
    host::StepFrames(30);
    EXPECT_EQ(RunLua("return #events"), "5");
}

// A body without end, or announced past the ceiling, is refused at the ceiling: the path and its
// folder hold nothing of it, and the line names the address.
TEST_F(UtilCommands, ADownloadPastTheCeilingBringsNothing) {
    testing_support::TempDir served;
    testing_support::HttpTestServer server(served.path());
    ASSERT_TRUE(server.start());
    server.setFault("/endless", testing_support::HttpFault::Endless());
    // This one announces 8ull << 30, or 8589934592 bytes; the suffix is needed because the value
    // does not fit a 32-bit int.
    server.setFault("/announced", testing_support::HttpFault::Endless(8ull << 30));
    // 64 * 1024 is the 65536 in the log lines below. The ceiling is global to the process, so
    // nothing between here and the call with 0 may leave the test early; that is why the checks
    // are EXPECT and not ASSERT.
    host::TestHooks::SetFileCeiling(64 * 1024);
    host::LogCapture capture;
    EXPECT_EQ(Call(ExLuaC::packCLMsg({"@U", "download", dir_.path() + "a.bin", server.url("/endless"), "a"})),
              "");
    EXPECT_EQ(
        Call(ExLuaC::packCLMsg({"@U", "download", dir_.path() + "b.bin", server.url("/announced"), "b"})),
        "");
    EXPECT_TRUE(testing_support::PumpUntil([&] { return RunLua("return #events") == "2"; }, 30));
    host::TestHooks::SetFileCeiling(0);
    // The script sees the same status as for a refused connection; only the log tells that the
    // ceiling was the reason.
    EXPECT_EQ(Events(),
              (std::vector<std::string>{"%40U,download,AccessURLError,a", "%40U,download,AccessURLError,b"}));
    EXPECT_TRUE(capture.contains("request " + server.url("/endless") +
                                 " failed: body past the limit of 65536 bytes, refused"));
    EXPECT_TRUE(capture.contains("request " + server.url("/announced") +
                                 " failed: body past the limit of 65536 bytes, refused"));
    std::error_code ec;
    // With an error code passed, is_empty returns false on failure instead of throwing, so an
    // unreadable folder fails the check.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path(), ec));
}

TEST_F(UtilCommands, ImageEncryptionTwiceGivesTheFileBack) {
    std::string plain;
    // The pattern repeats every 251 bytes, out of step with any power-of-two block, so a block
    // transformed at the wrong position would show.
    for (int i = 0; i < 5000; ++i)
        plain.push_back(char(i % 251));
    std::string file = dir_.write("pic.png", plain);
    // Apply works in place, so the expected bytes are made from a copy.
    std::vector<uint8_t> scrambled(plain.begin(), plain.end());
    Kiv::ImageDecoder::Apply(scrambled.data(), scrambled.size());
    ExLuaC::Get()->setImageTransform(Kiv::ImageDecoder::Apply);

    // The reply "0" proves little, since it also comes without a transform or without the file;
    // the contents are what counts.
    EXPECT_EQ(Call("@U,imageEncryption," + file), "0");
    EXPECT_EQ(dir_.read("pic.png"), std::string(scrambled.begin(), scrambled.end()));
    EXPECT_EQ(Call("@U,imageEncryption," + file), "0");
    EXPECT_EQ(dir_.read("pic.png"), plain);

    // Without a path nothing is read or written; a missing file is not created.
    EXPECT_EQ(Call("@U,imageEncryption"), "error args count for imageEncryption");
    EXPECT_EQ(dir_.read("pic.png"), plain);
    EXPECT_EQ(Call("@U,imageEncryption," + dir_.path() + "none.png"), "0");
    EXPECT_FALSE(host::Files::Get().exists(dir_.path() + "none.png"));
}

TEST_F(UtilCommands, QuitRestartsFromTheRootSceneInTheSameLuaState) {
    host::SceneManager& scenes = host::SceneManager::Get();
    host::Scene* root = host::Scene::create();
    host::Scene* top = host::Scene::create();
    scenes.runWithScene(root);
    scenes.runWithScene(top);
    host::StepFrames(1);
    ASSERT_EQ(scenes.stackSize(), 2u);
    // A global lives as long as its Lua state, so reading it after the quit shows that the state
    // was not replaced.
    ASSERT_EQ(RunLua("kept = 'still here'"), "nil");
    EXPECT_EQ(Call("@U,quit"), "0");
    // Popped down to the root, which the runner may have replaced with a fresh start scene.
    EXPECT_EQ(scenes.stackSize(), 1u);
    // Only the pointer is compared; the scene behind `top` may be gone by now and must not be
    // read.
    EXPECT_NE(scenes.stackAt(0), top);
    EXPECT_EQ(RunLua("return kept"), "still here");
}

}  // namespace
