/*
 * Checks how ExInit reads init/init.json from the package: which values each key may hold, what a
 * missing or broken file leaves behind, and which folders the read creates. The fixture points the
 * process-wide Files object at two temporary folders and resets the ExInit singleton, then each
 * test writes a file, calls init() and compares the singleton's fields. State carries over between
 * init() calls, so a test either resets it between files or relies on the carry-over as the thing
 * under test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "boot/ExInit.h"
#include "platform/files/Files.h"
#include "support/TestSupport.h"
#include "support/hooks/TestHooks.h"

namespace fs = std::filesystem;

namespace {

using testing_support::TempDir;

// The instance lives for the process; the cases start from its first-use state.
void ResetToDefaults() {
    host::TestHooks::ResetBootConfiguration();
}

// Filled by position, so the order of the members matters: four texts, then three flags. Swapping
// two members of one type would still compile and silently change what the tables below expect.
struct Fields {
    std::string version, baseURL, luaConfig, resConfig;
    bool luaHot, resHot, imgEnc;
};

// Uses EXPECT rather than ASSERT so that one bad case reports every field that differs. The text
// in what identifies the case, since the failing line is the same for all of them.
void ExpectFields(const Fields& f, const std::string& what) {
    const ExInit* init = ExInit::Get();
    EXPECT_EQ(init->version, f.version) << what;
    EXPECT_EQ(init->baseURL, f.baseURL) << what;
    EXPECT_EQ(init->luaConfig, f.luaConfig) << what;
    EXPECT_EQ(init->resConfig, f.resConfig) << what;
    EXPECT_EQ(init->luaHot, f.luaHot) << what;
    EXPECT_EQ(init->resHot, f.resHot) << what;
    EXPECT_EQ(init->imgEnc, f.imgEnc) << what;
}

class ExInitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetToDefaults();
        // Given without a trailing slash; init() adds the one it needs, as the paths test below
        // checks with both spellings.
        host::Files::Get().setPackageRoot(package_.path());
        host::Files::Get().setWritablePath(writable_.path() + "files");
    }
    TempDir package_;
    TempDir writable_;
};

TEST_F(ExInitTest, ReadsTheConfiguration) {
    const Fields empty{"", "", "", "", false, false, false};
    struct Case {
        const char* what;
        // Null and "" are different cases: "" writes a file of zero length.
        const char* json;  // null: no file at all
        bool result;
        // The base URL is expected as url + "/" + version + "/" with nothing normalised: "A" and
        // "3" give "A/3/", "A/" and "3" give "A//3/", and "A" with no version gives "A//". Without
        // a url it stays empty.
        Fields fields;
    } cases[] = {
        {"every key",
         R"({"lua_hot":true,"img_enc":true,"version":"3","url":"http://cdn.test/game","res_hot":true,)"
         R"("lua_config":"lua.json","res_config":"res.json","other":1})",
         true,
         {"3", "http://cdn.test/game/3/", "lua.json", "res.json", true, true, true}},
        {"url before version",
         R"({"url":"A","version":"3"})",
         true,
         {"3", "A/3/", "", "", false, false, false}},
        {"version before url",
         R"({"version":"3","url":"A"})",
         true,
         {"3", "A/3/", "", "", false, false, false}},
        {"url with trailing slash",
         R"({"url":"A/","version":"3"})",
         true,
         {"3", "A//3/", "", "", false, false, false}},
        {"url without version", R"({"url":"A"})", true, {"", "A//", "", "", false, false, false}},
        {"version without url", R"({"version":"3"})", true, {"3", "", "", "", false, false, false}},
        {"flags of other types", R"({"lua_hot":1,"res_hot":"true","img_enc":null})", true, empty},
        {"false flags", R"({"lua_hot":false,"res_hot":false,"img_enc":false})", true, empty},
        {"texts of other types", R"({"version":3,"url":["A"],"lua_config":{},"res_config":true})", true,
         empty},
        {"text up to its first NUL",
         R"({"lua_config":"ab\u0000cd","version":"7\u0000x","url":"A"})",
         true,
         {"7", "A/7/", "ab", "", false, false, false}},
        {"key names are case-sensitive", R"({"LUA_HOT":true,"Url":"A"})", true, empty},
        {"unicode text",
         R"({"lua_config":"\u00e9t\u00e9.json"})",
         true,
         {"", "", "\xc3\xa9t\xc3\xa9.json", "", false, false, false}},
        {"empty object", "{}", true, empty},
        {"missing file", nullptr, false, empty},
        {"empty file", "", false, empty},
        {"whitespace only", "  \n", false, empty},
        {"truncated", R"({"lua_hot":true,"url":"A")", false, empty},
        {"trailing comma", R"({"lua_hot":true,})", false, empty},
        {"comment", "// c\n{\"lua_hot\":true}", false, empty},
        {"html error page", "<html>500</html>", false, empty},
        {"root is an array", R"([{"lua_hot":true}])", false, empty},
        {"root is a string", R"("lua_hot")", false, empty},
        {"root is a number", "1", false, empty},
    };
    for (const Case& c : cases) {
        // Needed for each row, because init() keeps the earlier value of a key that is absent or
        // of the wrong type; values from the row before would otherwise show up here.
        ResetToDefaults();
        // Does nothing when the file is not there, as on the first row.
        fs::remove(package_.path() + "init/init.json");
        if (c.json)
            package_.write("init/init.json", c.json);
        EXPECT_EQ(ExInit::Get()->init(), c.result) << c.what;
        // Compared for failed reads too: the truncated row holds a complete lua_hot and url before
        // the break, and neither may be taken.
        ExpectFields(c.fields, c.what);
    }
}

TEST_F(ExInitTest, SetsThePathsAndMakesTheFoldersEvenWithoutAFile) {
    for (const std::string& w : {writable_.path() + "files", writable_.path() + "files/"}) {
        host::Files::Get().setWritablePath(w);
        // No init.json was written, so the result is false, yet the paths and folders checked
        // below must be in place.
        EXPECT_FALSE(ExInit::Get()->init());
        const ExInit* init = ExInit::Get();
        std::string base = writable_.path() + "files/";
        EXPECT_EQ(init->luaDir, base + ".lua/") << w;
        EXPECT_EQ(init->luaZipPath, base + ".lua.zip") << w;
        EXPECT_EQ(init->resRoot, base + ".res/") << w;
        EXPECT_TRUE(fs::is_directory(init->luaDir));
        EXPECT_TRUE(fs::is_directory(init->resRoot));
        // Only the folders are made; the zip is just a path at this point.
        EXPECT_FALSE(fs::exists(init->luaZipPath));
    }
}

TEST_F(ExInitTest, ExistingFoldersKeepTheirContent) {
    // The first call creates the folders, the second runs over them with files inside.
    ASSERT_FALSE(ExInit::Get()->init());
    writable_.write("files/.lua/ex/main.lua", "x");
    writable_.write("files/.res/a/version", "3");
    ASSERT_FALSE(ExInit::Get()->init());
    EXPECT_EQ(writable_.read("files/.lua/ex/main.lua"), "x");
    EXPECT_EQ(writable_.read("files/.res/a/version"), "3");
}

TEST_F(ExInitTest, KeysOfTheWrongTypeKeepEarlierValues) {
    package_.write("init/init.json", R"({"lua_hot":true,"version":"2","url":"A","lua_config":"l.json"})");
    ASSERT_TRUE(ExInit::Get()->init());
    const Fields first{"2", "A/2/", "l.json", "", true, false, false};
    ExpectFields(first, "first");
    ASSERT_TRUE(ExInit::Get()->init());
    // The base URL is rebuilt from the file's url, not from the stored one, which would give
    // "A/2/2/".
    ExpectFields(first, "the same file again");

    // No url here, so the base URL is not rebuilt and stays "A/2/".
    package_.write("init/init.json", R"({"lua_hot":1,"version":2,"lua_config":null})");
    ASSERT_TRUE(ExInit::Get()->init());
    ExpectFields(first, "wrong types");

    package_.write("init/init.json", R"({"lua_hot":true,"ver)");
    ASSERT_FALSE(ExInit::Get()->init());
    ExpectFields(first, "broken file");

    // The base URL takes the version as it stands, also one kept from before.
    package_.write("init/init.json", R"({"url":"B"})");
    ASSERT_TRUE(ExInit::Get()->init());
    EXPECT_EQ(ExInit::Get()->baseURL, "B/2/");
}

// Only a number above 0 sets the deadline, and a file without one clears what an earlier read set.
TEST_F(ExInitTest, TheUpdateDeadlineIsAPositiveNumberOfSeconds) {
    struct Case {
        const char* json;
        double seconds;
    } cases[] = {
        {R"({"update_deadline": 30})", 30},
        {R"({"update_deadline": 2.5})", 2.5},
        {R"({})", 0},
        {R"({"update_deadline": 0})", 0},
        {R"({"update_deadline": -5})", 0},
        {R"({"update_deadline": "30"})", 0},
        {R"({"update_deadline": true})", 0},
        {R"({"update_deadline": null})", 0},
    };
    for (const Case& c : cases) {
        // Sets 60 first, so that an expected 0 proves the second read cleared the value rather
        // than that it was never set.
        package_.write("init/init.json", R"({"update_deadline": 60})");
        ASSERT_TRUE(ExInit::Get()->init());
        package_.write("init/init.json", c.json);
        ASSERT_TRUE(ExInit::Get()->init()) << c.json;
        // Exact comparison is fine: 30, 2.5 and 0 have exact double representations.
        EXPECT_EQ(ExInit::Get()->updateDeadline, c.seconds) << c.json;
        EXPECT_EQ(ExInit::Get()->updateSettings().updateDeadline, c.seconds) << c.json;
    }
}

TEST_F(ExInitTest, ThePackageCopyWinsOverOneUnderTheWritablePath) {
    package_.write("init/init.json", R"({"version":"package"})");
    writable_.write("files/init/init.json", R"({"version":"writable"})");
    // Makes the second copy reachable through the search paths, so the package copy has a real
    // rival.
    host::Files::Get().addSearchPath(writable_.path() + "files/");
    ASSERT_TRUE(ExInit::Get()->init());
    EXPECT_EQ(ExInit::Get()->version, "package");
    // Files outlives the test, and the added path points into a temporary folder of this test.
    host::Files::Get().resetSearchPaths();
}

}  // namespace
