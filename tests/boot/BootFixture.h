// A clean engine with an app package and a writable folder of the test's own, plus helpers to
// look into the start scene.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/log/LogCapture.h"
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

    int boots() const;          // the global "boots" of the Lua state (0 when unset)
    LayerFlash* flash() const;  // the splash layer of the top scene, or null
    std::vector<host::Node*> flashChildren(const char* typeName) const;
    host::Label* label() const;
    bool hasStartLayer() const { return !flashChildren("GameStart").empty(); }
    void tap();

    testing_support::TempDir app, data;
    host::LogCapture log;
};

}  // namespace boot_test
