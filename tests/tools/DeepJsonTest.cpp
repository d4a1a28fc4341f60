// Project and configuration files nested far deeper than a recursive parse survives: the host
// program names them as broken, as it does short ones, and goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "exshell/Publisher.h"
#include "support/DeepJson.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using testing_support::DeepTexts;

// Publishes projectText from a fresh temporary folder, expects a refusal that leaves no output
// folder behind, and returns the error text. The folder's path is cut from the front, because it
// differs from call to call and would keep two errors from comparing equal: "/tmp/x/content.json:
// ..." becomes "content.json: ...".
std::string PublishError(const std::string& projectText) {
    testing_support::TempDir dir;
    exshell::PublishOptions o;
    o.projectFile = dir.write("content.json", projectText);
    o.outDir = dir.path() + "out";
    o.url = "http://127.0.0.1:9/";
    exshell::PublishReport r;
    EXPECT_FALSE(exshell::Publish(o, &r));
    EXPECT_FALSE(fs::exists(o.outDir));
    const std::string folder = dir.path();
    return r.error.find(folder) == 0 ? r.error.substr(folder.size()) : r.error;
}

// Each deep project is refused with the words the same shape two levels deep gets.
TEST(DeepJson, PublishRefusesADeepProjectFile) {
    // The two lists are paired by index: entry i has the same shape in both, and only the depth
    // differs.
    const auto shallow = DeepTexts("version", 2);
    const auto deep = DeepTexts("version");
    for (size_t i = 0; i < deep.size(); ++i) {
        SCOPED_TRACE(deep[i].what);
        const std::string expected = PublishError(shallow[i].text);
        // Without this check, two empty or unrelated errors could compare equal below and pass.
        ASSERT_EQ(expected.find("content.json: "), 0u) << expected;
        EXPECT_EQ(PublishError(deep[i].text), expected);
    }
}

TEST(DeepJson, RunNamesDeepConfigurationFilesAndBoots) {
    const auto deep = DeepTexts("flashes");
    // The texts are held by reference, so deep must outlive this table; the warnings are built
    // here and held by value.
    const struct {
        const char* what;
        const std::string& init;
        const std::string& flash;
        std::string initWarning, flashWarning;
    } cases[] = {
        {"left open", deep[0].text, deep[2].text,
         "init/init.json is not JSON: Invalid value. (at byte 100000); the start will fail with error 1",
         "init/flash.json is not JSON: Invalid value. (at byte " + std::to_string(deep[2].text.size()) +
             "); the defaults are used"},
        {"closed", deep[1].text, deep[1].text,
         "init/init.json is not a JSON object; the start will fail with error 1",
         "init/flash.json is not a JSON object; the defaults are used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New folders for each case keep one run's data from reaching the next.
        testing_support::TempDir app, data;
        app.write("init/init.json", c.init);
        app.write("init/flash.json", c.flash);
        auto r = testing_support::RunProcess(
            testing_support::ExshellPath(),
            {"run", app.path(), "--data", data.path(), "--fast", "--seconds", "1"}, 60);
        // The run is limited to one second and has to last until that limit, which gives status
        // 124; the broken files alone must not end it sooner.
        EXPECT_EQ(r.exitCode, 124) << r.err;
        // The prefix and the newline make this match a whole line, and the count of one also rules
        // out a repeated warning.
        EXPECT_EQ(testing_support::Count(r.err, "exshell run: warning: " + c.initWarning + "\n"), 1u)
            << r.err;
        EXPECT_EQ(testing_support::Count(r.err, "exshell run: warning: " + c.flashWarning + "\n"), 1u)
            << r.err;
        // This line shows that the boot went on to set a frame size despite both broken files.
        EXPECT_EQ(testing_support::Count(r.err, "V/PXPXHH: ---- frame size 1280.00 720.00\n"), 1u) << r.err;
    }
}

}  // namespace
