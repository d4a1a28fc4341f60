/*
 * Puts a content server, a package root and a writable path in place for each test and runs the
 * script update against them. SetUp starts the server before it calls configure, which needs the
 * server's URL. Tests then put files in the served folder through publish or serve, and update
 * steps frames until the callback has come and no request is pending.
 */
#include "support/ScriptUpdateFixture.h"

#include <filesystem>
#include <functional>
#include <thread>

#include "boot/ExInit.h"
#include "host/files/FileSystem.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "support/BootConfig.h"
#include "support/Frames.h"
#include "update/ExLuaSource.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

bool Pump(const std::function<bool()>& done) {
    return PumpUntil(done, 20);
}

}  // namespace

std::string Md5Of(const std::string& bytes) {
    return Kiv::MD5Util::Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Contents ReadContents(const std::string& root) {
    Contents out;
    // A folder that was never created reads as empty; the iterator below would throw on it.
    if (!fs::exists(root))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        // A root holding ex/main.lua gives the keys "ex/" and "ex/main.lua", so a comparison also
        // notices an empty folder.
        if (e.is_directory())
            out[rel + "/"] = "";
        else
            host::FileSystem::Real()->readWhole(e.path().string(), &out[rel]);
    }
    return out;
}

void ScriptUpdateFixture::SetUp() {
    server_ = std::make_unique<HttpTestServer>(served_.path());
    if (!keepAlive_)
        server_->setKeepAlive(false);
    ASSERT_TRUE(server_->start());
    host::Files::Get().setPackageRoot(package_.path());
    host::Files::Get().setWritablePath(writable_.path());
    configure(server_->url());
}

void ScriptUpdateFixture::TearDown() {
    EXPECT_TRUE(Pump([] { return host::HttpClient::Get().pending() == 0; }));
}

void ScriptUpdateFixture::configure(const std::string& url) {
    package_.write(
        "init/init.json",
        "{\"url\":\"" + url + "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true}");
    ASSERT_TRUE(testing_support::ConfigureFromInit());
}

void ScriptUpdateFixture::serve(const std::string& descriptor, const std::string& zip,
                                const std::string& name) {
    served_.write("v1/lua.json", descriptor);
    // An empty `zip` leaves a package served earlier in place, so a test can replace the
    // descriptor alone.
    if (!zip.empty())
        served_.write("v1/" + name, zip);
}

void ScriptUpdateFixture::publish(const std::string& zip) {
    serve("{\"zip\":\"game.zip\",\"md5\":\"" + Md5Of(zip) + "\"}", zip);
}

bool ScriptUpdateFixture::update() {
    int calls = 0;
    bool result = false;
    bool onMain = true;
    const auto mainThread = std::this_thread::get_id();
    ExLuaSource::Get()->tryUpdate([&](bool ok) {
        ++calls;
        result = ok;
        // One call on another thread makes this false for good, even if a later call comes on the
        // main thread.
        onMain = onMain && std::this_thread::get_id() == mainThread;
    });
    EXPECT_EQ(calls, 0) << "the callback runs later, never inside tryUpdate";
    EXPECT_TRUE(Pump([&] { return calls > 0; }));
    EXPECT_TRUE(Pump([] { return host::HttpClient::Get().pending() == 0; }));
    // Two more frames after the last request give a wrongly repeated callback the chance to arrive
    // before the calls are counted.
    host::StepFrames(2);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMain);
    return result;
}

}  // namespace testing_support
