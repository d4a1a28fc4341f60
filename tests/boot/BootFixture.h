// A clean engine with an app package and a writable folder of the test's own, plus helpers to
// look into the start scene.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exshell/Publisher.h"
#include "simulator/log/LogCapture.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

namespace host {
class Node;
class Label;
class Sprite;
}  // namespace host
class LayerFlash;

namespace boot_test {

// A PNG of the given size (solid colour), as bytes.
std::string MakePng(int width, int height);

class BootTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // init/init.json of the app package (with "url" pointing nowhere unless given).
    void writeInit(const std::string& json) { app.write("init/init.json", json); }
    void writeFlash(const std::string& json) { app.write("init/flash.json", json); }
    // ex/main.lua in the app package's "lua" folder (the scripts of a build without updates).
    void writeMain(const std::string& lua) { app.write("lua/ex/main.lua", lua); }
    // The standard main script: counts its runs in the global "boots" and returns `result`.
    void writeCountingMain(int result = 0);

    // Drops every scene, timer and cached picture (for several cases in one test).
    void freshEngine();
    // Builds the start scene as the launch does (empty scene run first, then the runner).
    void launch();
    // Frames of 1/60 s until `seconds` more of engine time have passed.
    void advance(double seconds);

    int boots() const;  // the global "boots" of the Lua state (0 when unset)
    // A global of the Lua state as a string ("" when it is not one).
    std::string global(const char* name) const;
    LayerFlash* flash() const;  // the splash layer of the top scene, or null
    std::vector<host::Node*> flashChildren(const char* typeName) const;
    host::Label* label() const;
    bool hasStartLayer() const { return !flashChildren("GameStart").empty(); }
    void tap();

    testing_support::TempDir app, data;
    host::LogCapture log;
};

// A BootTest with a content server on loopback: `served` is what the server sends, `project` the
// publisher's input and `keys` the folder of key files. The resource catalogue is reset before and
// after each test, and no answer still on its way reaches the next test.
class ContentBootTest : public BootTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // init/flash.json with the loading page the content tests read ("Loading", "Failed: ").
    void writeLoadingFlash();
    // project/content.json of the scripts folder and one resource directory "ui" (res/ui) of one
    // picture, the only one of game 0.
    void writeUiProject();
    // Writes a new key pair keys/<file> and sets `*publicKey` (base64); fails the test otherwise.
    void makeKeyPair(const std::string& file, std::string* publicKey);
    // Options that publish project/content.json into `served` for this server.
    exshell::PublishOptions publishing() const;
    // Publishes with `options`; a refusal fails the test with the publisher's reason.
    void publishWith(const exshell::PublishOptions& options, exshell::PublishReport* report = nullptr);
    // Pumps until no request is outstanding (at most 10 s of engine time).
    static void drainRequests();

    // Launches and runs the start to its end: true when the main script ran, false when the page
    // shows an error ("Failed" ...).
    bool launchToEnd();
    std::string failure() const;
    // The first preload of the catalogue's directories: "ok" or "error".
    std::string preloadDirectories();

    testing_support::TempDir keys, project, served;
    testing_support::HttpTestServer server{served.path()};
};

}  // namespace boot_test
