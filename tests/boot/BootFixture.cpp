/*
 * Puts the engine into a known state around each boot test, runs the app's start sequence and
 * reads back how it ended. The outcome comes from two places: the Lua global "boots", which a
 * test's main script raises, and the text of the single label on the start scene's one layer. The
 * content variant adds a loopback server and publishes a project into the folder it serves. Its
 * launch and preload helpers pump frames until a result shows, so a test can check state straight
 * after they return. Set-up runs base first and tear-down runs base last.
 */
#include "BootFixture.h"

#include <zlib.h>
#include <lua.hpp>

#include "boot/LayerFlash.h"
#include "bridge/ExGame.h"
#include "exshell/KeyFile.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/image/ImageLoader.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/SceneManager.h"
#include "platform/scene/Touch.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/core/FrameStepper.h"
#include "support/Frames.h"
#include "support/hooks/TestHooks.h"
#include "update/ExResource.h"

namespace boot_test {

namespace {

// Highest byte first, the order PNG uses for its numbers: 1000 (0x3E8) is appended as 00 00 03 E8.
void Put32(std::string* s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        s->push_back(static_cast<char>((v >> shift) & 0xFF));
}

void Chunk(std::string* png, const char* type, const std::string& data) {
    Put32(png, static_cast<uint32_t>(data.size()));
    // The length written before this counts the data alone, while the CRC covers type and data, so
    // the two are joined first. An empty IEND thus has length 0 and a CRC over its four type
    // bytes.
    std::string body = std::string(type, 4) + data;
    png->append(body);
    Put32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string MakePng(int width, int height) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
        // Each row starts with its filter byte, 0 for unfiltered; a 4 by 4 picture gives 4 * (1 +
        // 4 * 3) = 52 raw bytes.
        raw.push_back(0);
        for (int x = 0; x < width; ++x)
            raw.append("\x40\x80\xC0", 3);
    }
    // This is the worst case; compress() then sets size to the bytes really written, and the
    // resize below cuts the unused tail off before it gets into IDAT.
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
    packed.resize(size);
    std::string header;
    Put32(&header, static_cast<uint32_t>(width));
    Put32(&header, static_cast<uint32_t>(height));
    // The explicit length keeps the zero bytes, where a plain C string would end.
    header.append("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    std::string png = "\x89PNG\r\n\x1a\n";
    Chunk(&png, "IHDR", header);
    Chunk(&png, "IDAT", packed);
    Chunk(&png, "IEND", "");
    return png;
}

void BootTest::freshEngine() {
    testing_support::ResetEngine();
    host::ImageLoader::Get().clearCache();
}

void BootTest::SetUp() {
    freshEngine();
    // A start reads init.json over what the last one read; each case starts as a fresh process.
    host::TestHooks::ResetBootConfiguration();
    host::Files::Get().setPackageRoot(app.path());
    host::Files::Get().setWritablePath(data.path());
    host::GlView::Get().setFrameSize(1000, 1000);
    lua_State* L = host::ScriptEngine::Get()->state();
    // Setting a global to nil removes it, so boots() reads 0 until a main script has run.
    lua_pushnil(L);
    lua_setglobal(L, "boots");
}

void BootTest::TearDown() {
    testing_support::ResetEngine();
    host::FileDecoder::Clear();
}

void BootTest::writeCountingMain(int result) {
    writeMain("boots = (boots or 0) + 1\nluaprint('main ran ' .. boots)\nreturn " + std::to_string(result) +
              "\n");
}

void BootTest::launch() {
    host::SceneManager::Get().runWithScene(host::Scene::create());
    ExGame::Get()->run();
}

void BootTest::advance(double seconds) {
    host::AdvanceSeconds(seconds);
}

int BootTest::boots() const {
    lua_State* L = host::ScriptEngine::Get()->state();
    lua_getglobal(L, "boots");
    int n = lua_isnumber(L, -1) ? static_cast<int>(lua_tointeger(L, -1)) : 0;
    lua_pop(L, 1);
    return n;
}

std::string BootTest::global(const char* name) const {
    lua_State* L = host::ScriptEngine::Get()->state();
    lua_getglobal(L, name);
    // Lua counts numbers as strings here, so a global of 3 gives "3". The text is copied before
    // the pop, after which Lua may free it.
    std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return value;
}

LayerFlash* BootTest::flash() const {
    // The top of the scene stack: it is the running scene from the next frame on.
    host::SceneManager& scenes = host::SceneManager::Get();
    host::Scene* scene = scenes.stackSize() ? scenes.stackAt(scenes.stackSize() - 1) : nullptr;
    // The layer must be the scene's only child; callers get null for an empty scene or a fuller
    // one.
    if (!scene || scene->children().size() != 1)
        return nullptr;
    return dynamic_cast<LayerFlash*>(scene->children()[0]);
}

std::vector<host::Node*> BootTest::flashChildren(const char* typeName) const {
    std::vector<host::Node*> found;
    if (LayerFlash* f = flash()) {
        for (host::Node* c : f->children()) {
            if (std::string(c->typeName()) == typeName)
                found.push_back(c);
        }
    }
    return found;
}

host::Label* BootTest::label() const {
    auto labels = flashChildren("Label");
    // The cast relies on the type name just matched. With no label or several the result is null,
    // so callers check it.
    return labels.size() == 1 ? static_cast<host::Label*>(labels[0]) : nullptr;
}

void BootTest::tap() {
    host::EventDispatcher::Get().tap(host::Vec2{500, 500});
}

void ContentBootTest::SetUp() {
    BootTest::SetUp();
    host::TestHooks::ResetResourceCatalogue();
    ASSERT_TRUE(server.start());
}

void ContentBootTest::TearDown() {
    // Requests are drained while the server can still answer them, before it stops and the engine
    // is reset.
    drainRequests();
    server.stop();
    // The catalogue is built once per process; the next tests start without it.
    host::TestHooks::ResetResourceCatalogue();
    BootTest::TearDown();
}

void ContentBootTest::writeLoadingFlash() {
    writeFlash(R"({"loading": {"text": "Loading", "error": "Failed: "}})");
}

void ContentBootTest::writeUiProject() {
    project.write("res/ui/logo.png", MakePng(4, 4));
    project.write("content.json", R"({
            "version": "1",
            "scripts": {"folder": "scripts"},
            "resources": {"directories": [{"name": "ui", "folder": "res/ui"}], "games": [["ui"]]}
        })");
}

void ContentBootTest::makeKeyPair(const std::string& file, std::string* publicKey) {
    std::string error;
    // A failed assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(exshell::WriteNewKeyPair(keys.path() + file, publicKey, &error)) << error;
}

exshell::PublishOptions ContentBootTest::publishing() const {
    exshell::PublishOptions options;
    options.projectFile = project.path() + "content.json";
    options.outDir = served.path();
    options.url = server.url();
    return options;
}

void ContentBootTest::publishWith(const exshell::PublishOptions& options, exshell::PublishReport* report) {
    exshell::PublishReport own;
    // The local report stands in when the caller passes none, so the publisher's reason can still
    // be printed.
    exshell::PublishReport* r = report ? report : &own;
    ASSERT_TRUE(exshell::Publish(options, r)) << r->error;
}

void ContentBootTest::drainRequests() {
    testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 10);
}

bool ContentBootTest::launchToEnd() {
    // Taken before the launch because the count can carry over from earlier starts: after one run,
    // only a count of 2 or more means this start got through.
    const int before = boots();
    launch();
    // The wait ends on either outcome; rfind with position 0 matches only at the start of the
    // text. If neither comes, the test is marked failed but goes on.
    EXPECT_TRUE(testing_support::PumpUntil(
        [&] { return boots() > before || (label() && label()->text().rfind("Failed", 0) == 0); }, 20));
    drainRequests();
    return boots() > before;
}

std::string ContentBootTest::failure() const {
    return label() ? label()->text() : "";
}

std::string ContentBootTest::preloadDirectories() {
    std::string result;
    ExResource::Get()->preload([&](std::string text) {
        // Other texts are ignored, so only a final answer ends the wait below.
        if (text == "ok" || text == "error")
            result = text;
    });
    EXPECT_TRUE(testing_support::PumpUntil([&] { return !result.empty(); }, 20));
    return result;
}

}  // namespace boot_test
