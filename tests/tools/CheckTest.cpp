// `exshell check APP`: each seeded slip in an app package is found, named by file and key, and
// nothing else is; the demo's package is clean; `exshell run` warns with the same findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "exshell/CheckCommand.h"
#include "host/script/Xxtea.h"
#include "kiv/ShellLevel.h"
#include "support/Process.h"
#include "support/TestSupport.h"
#include "update/ContentFormat.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Count;
using testing_support::ExshellPath;
using testing_support::RunProcess;

const std::string kDemoApp = testing_support::SourceDir() + "/examples/demo/app";

// The demo's init/init.json with `extra` members added (or "" for none), `hot` its "lua_hot".
std::string Init(const std::string& extra, const std::string& hot = "true") {
    // Both arguments are pasted in as they stand: `hot` is a JSON value, so a string needs its own
    // quotes, and `extra` holds whole members without a leading comma. Some cases below replace
    // 8080, "1" or the http scheme in the result; if one were not found, replace would throw while
    // the table is built.
    return R"({"url": "http://127.0.0.1:8080", "version": "1", "lua_hot": )" + hot +
           R"(, "lua_config": "lua_config.json", "res_hot": true, "res_config": "res_config.json",)" +
           R"( "img_enc": false)" + (extra.empty() ? "" : ", " + extra) + "}";
}

// A copy of the demo's app package, changed as a case says.
using Files = std::vector<std::pair<std::string, std::string>>;
// Owns the temporary folder, so the package exists as long as the App does and must outlive every
// check or run made on it. TempDir cannot be copied, and so neither can an App.
struct App {
    testing_support::TempDir dir;
    explicit App(const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<std::string>& removed = {}) {
        // The target folder exists already, so the contents of the demo land directly in it and
        // init/init.json is found at init/, not below another app folder. A failed copy throws and
        // ends the test.
        fs::copy(kDemoApp, dir.path(), fs::copy_options::recursive);
        for (const auto& [name, content] : files)
            dir.write(name, content);
        // Removal comes last and wins over a file written above. A name that is not there is no
        // error, so it must match the demo's spelling to have an effect.
        for (const std::string& name : removed)
            fs::remove(dir.path() + name);
    }
    std::string path() const { return dir.path(); }
};

// Keeps the order of the findings and adds no line break; tests that search a program's output
// append it themselves.
std::vector<std::string> Lines(const std::vector<exshell::CheckFinding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings)
        out.push_back(exshell::FindingLine(f));
    return out;
}

// The sign is the same whatever the key, so the cases that use this differ in the key alone: with
// the build's key the script is decrypted and compiled, with another one the finding names the
// key.
std::string Encrypted(const std::string& code, const std::string& key) {
    return host::xxtea::EncryptFile(code, key, content_format::kScriptSign);
}

// Each App starts as a copy of this package, so a finding here would also turn up in the cases
// below; look at this test first when many fail. The command is run besides CheckApp because it
// adds a summary line and an exit status.
TEST(Check, TheDemosAppPackageIsClean) {
    EXPECT_TRUE(exshell::CheckApp(kDemoApp).empty());
    auto r = RunProcess(ExshellPath(), {"check", kDemoApp}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": no findings\n"), std::string::npos) << r.out;
}

// Each case copies the demo, changes it and compares the whole list of finding lines, so a
// missing, extra, reworded or reordered line fails it. The wording is part of what is tested: a
// changed message in the checker needs the same change here.
TEST(Check, FindsEachSeededSlipAndNothingElse) {
    // Relative to the package folder, as App and the finding lines spell them. The demo has no
    // lua/ex/main.lua, so a case that turns lua_hot off must supply one or expect the finding that
    // it is missing.
    const std::string init = "init/init.json", flash = "init/flash.json", main = "lua/ex/main.lua";
    const std::string demoFlash =
        R"({"flashes": ["splash.png"], "delay": 1, "loading": {"image": "loading_page.png"}})";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> removed;
        std::vector<std::string> expected;  // the whole finding lines, in order
    };
    const Case cases[] = {
        {"no configuration", {}, {init}, {"init/init.json is missing; the start will fail with error 1"}},
        {"not JSON",
         {{init, "{\"lua_hot\": false,}"}},
         {},
         {"init/init.json is not JSON: Missing a name for object member. (at byte 18); the start will fail "
          "with error 1"}},
        {"not an object",
         {{init, "[1]"}},
         {},
         {"init/init.json is not a JSON object; the start will fail with error 1"}},
        {"a switch as a string",
         {{init, Init("", "\"true\"")}},
         {},
         {"init/init.json: \"lua_hot\" is the string \"true\", not true or false; only the JSON literal true "
          "switches it on, so a device takes it as false",
          "lua/ex/main.lua is missing while \"lua_hot\" is off; the start has no main script to run"}},
        {"a switch as a number",
         {{init,
           R"({"url": "http://127.0.0.1:8080", "version": "1", "lua_hot": true, "lua_config": "a.json",)"
           R"( "res_hot": 1})"}},
         {},
         {"init/init.json: \"res_hot\" is a number, not true or false; a device takes it as false"}},
        {"a mistyped key",
         {{init, Init(R"("lua_hott": true)")}},
         {},
         {"init/init.json: \"lua_hott\" is not a key a device reads: likely a typo of \"lua_hot\"; it is "
          "ignored"}},
        {"a key in another case",
         {{init, Init(R"("Res_Config": "x.json")")}},
         {},
         {"init/init.json: \"Res_Config\" is not a key a device reads: likely a typo of \"res_config\"; it "
          "is "
          "ignored"}},
        {"a key far from every known one",
         {{init, Init(R"("colour": "red")")}},
         {},
         {"init/init.json: \"colour\" is not a key a device reads (the nearest is \"url\"); it is ignored"}},
        {"a catalogue member in the app",
         {{init, Init(R"("parallel": 8)")}},
         {},
         {"init/init.json: \"parallel\" is a member of the resource catalogue, not of init/init.json; it is "
          "ignored here"}},
        {"url ending in a slash",
         {{init, Init("").replace(Init("").find("8080"), 4, "8080/")}},
         {},
         {"init/init.json: \"url\" ends in \"/\"; a device appends \"/\" + version + \"/\", so every address "
          "holds \"//\""}},
        {"url that is no http address",
         {{init, Init("").replace(Init("").find("http://"), 7, "ftp://")}},
         {},
         {"init/init.json: \"url\" is not an absolute http or https address; every update request fails"}},
        {"url with its scheme in capitals",
         {{init, Init("").replace(Init("").find("http://"), 7, "HTTP://")}},
         {},
         {}},
        {"url with a query",
         {{init, Init("").replace(Init("").find("8080"), 4, "8080/game?v=2")}},
         {},
         {"init/init.json: \"url\" holds a query, a fragment or white space, so no file name can follow it; "
          "every update request fails"}},
        {"version as a number",
         {{init, Init("").replace(Init("").find("\"1\""), 3, "1")}},
         {},
         {"init/init.json: \"version\" is a number, not a string; a device ignores it"}},
        {"no server and no files named",
         {{init, R"({"lua_hot": true, "res_hot": true})"}},
         {},
         {"init/init.json: \"url\" is missing while \"lua_hot\" is on; the update has no server to ask",
          "init/init.json: \"version\" is missing while \"lua_hot\" is on; every address gets an empty "
          "version "
          "segment",
          "init/init.json: \"lua_config\" is missing while \"lua_hot\" is on; the descriptor is asked for at "
          "the "
          "base address itself",
          "init/init.json: \"res_config\" is missing while \"res_hot\" is on; the catalogue is asked for at "
          "the "
          "base address itself"}},
        {"a public key that is not one",
         {{init, Init(R"("content_pubkey": "c2hvcnQ=")")}},
         {},
         {"init/init.json: \"content_pubkey\" is not base64 of a 32-byte public key; the start will fail "
          "with "
          "error 1"}},
        {"a public key that is not a string",
         {{init, Init(R"("content_pubkey": 5)")}},
         {},
         {"init/init.json: \"content_pubkey\" is a number, not a string; the start will fail with error 1"}},
        {"channels that are not a list of names",
         {{init, Init(R"("channels": ["qa", "a/b"])")}},
         {},
         {"init/init.json: \"channels\" is not a list of channel names (1 to 64 letters, digits, \"-\" or "
          "\"_\"); the start will fail with error 1"}},
        {"channels that are a list of names",
         {{init, Init(R"("channels": ["production", "qa-1"])")}},
         {},
         {}},
        {"an array of public keys",
         {{init, Init(R"("content_pubkey": ["K2LUd+dy8PHw5Pgb6uES8FqSJ6GRYsHbbFQzCiClhVY=",
                                              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="])")}},
         {},
         {}},
        {"an array with a member that is not a key",
         {{init, Init(R"("content_pubkey": ["K2LUd+dy8PHw5Pgb6uES8FqSJ6GRYsHbbFQzCiClhVY=", "c2hvcnQ="])")}},
         {},
         {"init/init.json: \"content_pubkey\" is an array, not a string; the start will fail with error 1"}},
        // "lua_offline" with only the resource update on has its effect there: no finding.
        {"safe-update switches of the wrong type or without the script update",
         {{init, Init(R"("lua_rollback": "yes", "lua_offline": true)", "false")}, {main, "luaprint('x')\n"}},
         {},
         {"init/init.json: \"lua_rollback\" is the string \"yes\", not true or false; only the JSON literal "
          "true switches it on, so a device takes it as false"}},
        {"the offline switch without any update",
         {{init, R"({"lua_hot": false, "res_hot": false, "lua_offline": true})"}, {main, "luaprint('x')\n"}},
         {},
         {"init/init.json: \"lua_offline\" is on while \"lua_hot\" and \"res_hot\" are off; it has no "
          "effect"}},
        {"the offline switch with no server address",
         {{init, R"({"version": "1", "lua_hot": false, "res_hot": true, "res_config": "r.json",
                     "lua_offline": true})"},
          {main, "luaprint('x')\n"}},
         {},
         {"init/init.json: \"url\" is missing while \"res_hot\" is on; the update has no server to ask",
          "init/init.json: \"lua_offline\" is on while \"url\" is missing; no start fetches anything to "
          "keep, so none can start offline"}},
        {"the offline switch with an address that is not one",
         {{init, R"({"url": "ftp://x", "version": "1", "lua_hot": false, "res_hot": true,
                     "res_config": "r.json", "lua_offline": true})"},
          {main, "luaprint('x')\n"}},
         {},
         {"init/init.json: \"url\" is not an absolute http or https address; every update request fails",
          "init/init.json: \"lua_offline\" is on while \"url\" is not a server address; no start fetches "
          "anything to keep, so none can start offline"}},
        {"the unpacked folder's switch of the wrong type",
         {{init, Init(R"("lua_keep_unpacked": 1)")}},
         {},
         {"init/init.json: \"lua_keep_unpacked\" is a number, not true or false; a device takes it as "
          "false"}},
        {"a report address that is not a string",
         {{init, Init(R"("report_url": true)")}},
         {},
         {"init/init.json: \"report_url\" is true or false, not a string; a device ignores it"}},
        {"the unpacked folder's switch without the update",
         {{init, Init(R"("lua_keep_unpacked": true)", "false")}, {main, "luaprint('x')\n"}},
         {},
         {"init/init.json: \"lua_keep_unpacked\" is on while \"lua_hot\" is off; it has no effect"}},
        {"an update deadline that is not a number of seconds",
         {{init, Init(R"("update_deadline": "30")")}},
         {},
         {"init/init.json: \"update_deadline\" is a string, not a number; a device ignores it"}},
        {"an update deadline not above 0",
         {{init, Init(R"("update_deadline": 0)")}},
         {},
         {"init/init.json: \"update_deadline\" is not above 0; a device ignores it"}},
        {"the switch of the update by the file of the wrong type or without the update",
         {{init, Init(R"("lua_files": "true")", "false")}, {main, "luaprint('x')\n"}},
         {},
         {"init/init.json: \"lua_files\" is the string \"true\", not true or false; only the JSON literal "
          "true switches it on, so a device takes it as false"}},
        {"the update by the file without the update",
         {{init, Init(R"("lua_files": true)", "false")}, {main, "luaprint('x')\n"}},
         {},
         {"init/init.json: \"lua_files\" is on while \"lua_hot\" is off; it has no effect"}},
        {"splash configuration not JSON",
         {{flash, "{\"flashes\": [}"}},
         {},
         {"init/flash.json is not JSON: Invalid value. (at byte 13); the defaults are used"}},
        {"splash configuration not an object",
         {{flash, "[\"logo.png\"]"}},
         {},
         {"init/flash.json is not a JSON object; the defaults are used"}},
        {"splash pictures not a list",
         {{flash, R"({"flashes": "splash.png"})"}},
         {},
         {"init/flash.json: \"flashes\" is a string, not an array of names; no splash picture is shown"}},
        {"a splash picture missing, another not a name",
         {{flash, R"({"flashes": ["splash.png", "logo.png", 3]})"}},
         {},
         {"init/flash.json: \"flashes[1]\" names init/logo.png, which is missing; the picture is skipped",
          "init/flash.json: \"flashes[2]\" is a number, not a name; it is skipped"}},
        {"a splash picture that does not decode",
         {{"init/splash.png", "not a picture"}},
         {},
         {"init/flash.json: \"flashes[0]\" names init/splash.png, which does not decode as PNG or JPEG; the "
          "picture is skipped"}},
        {"delay as a string",
         {{flash, R"({"flashes": ["splash.png"], "delay": "2"})"}},
         {},
         {"init/flash.json: \"delay\" is a string, not a number; each splash picture stays 1 second"}},
        {"loading page keys",
         {{flash, R"({"loading": {"imgae": "loading_page.png", "text": 5}, "dealy": 1})"}},
         {},
         {"init/flash.json: \"dealy\" is not a key a device reads: likely a typo of \"delay\"; it is ignored",
          "init/flash.json: \"loading.imgae\" is not a key a device reads: likely a typo of \"image\"; it is "
          "ignored",
          "init/flash.json: \"loading.text\" is a number, not a string; a device ignores it"}},
        {"the default loading picture missing",
         {{flash, R"({"flashes": ["splash.png"]})"}},
         {"init/loading_page.png"},
         {"init/flash.json: \"loading.image\" is not given, and the default is init/loading_page.png, which "
          "is "
          "missing; the picture is skipped"}},
        {"a main script that does not compile",
         {{init, Init("", "false")}, {main, "local x = 1\nif x then\n"}},
         {},
         {"lua/ex/main.lua does not compile: lua/ex/main.lua:3: 'end' expected (to close 'if' at line 2) "
          "near "
          "'<eof>'; the main script raises an error at the start"}},
        {"a main script encrypted with another key",
         {{init, Init("", "false")}, {main, Encrypted("luaprint('x')\n", "another key")}},
         {},
         {"lua/ex/main.lua is encrypted, but not with this build's script key; it cannot be loaded"}},
        {"a main script encrypted with the build's key compiles",
         {{init, Init("", "false")},
          {main, Encrypted("luaprint('x')\n", content_format::DefaultScriptKey())}},
         {},
         {}},
        {"an encrypted main script that does not compile",
         {{init, Init("", "false")}, {main, Encrypted("luaprint('x'\n", content_format::DefaultScriptKey())}},
         {},
         {"lua/ex/main.lua does not compile: lua/ex/main.lua:2: ')' expected (to close '(' at line 1) near "
          "'<eof>'; the main script raises an error at the start"}},
        {"with lua_hot on the main script comes from the server", {{main, "if then"}}, {}, {}},
    };
    // The App is made anew in each round and its folder removed at the end, so no case sees the
    // changes of another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        App app(c.files, c.removed);
        // A mismatch is recorded and the loop goes on, so one run shows all failing cases. The
        // order is the checker's, not the file's: in the case of the loading page keys, "dealy" is
        // named before "loading.imgae" although it comes later in the text.
        EXPECT_EQ(Lines(exshell::CheckApp(app.path())), c.expected);
    }
}

// Every key a device reads, each with a value of its type, is clean: check knows the same keys.
TEST(Check, KnowsEveryKeyADeviceReads) {
    const std::string key(content_signature::kPublicKeyBytes, '\x07');
    std::string json = "{";
    // Walks the list of keys itself, so a key added to InitKeys is covered without a change here.
    // A new type is not: it falls through to the string value until it gets a branch of its own.
    for (const content_format::InitKey& k : content_format::InitKeys()) {
        // Each switch is on because some are reported as having no effect while lua_hot or res_hot
        // is off, and because with lua_hot on a missing main script is no finding. The number is
        // 30 since an update deadline of 0 would be a finding.
        std::string value = k.type == content_format::InitType::kBool     ? "true"
                            : k.type == content_format::InitType::kNumber ? "30"
                                                                          : "\"name.json\"";
        // "name.json" suits other string keys but is no http or https address, which this key must
        // be. Building a std::string from the constant makes this a comparison of text, not of
        // pointers.
        if (k.name == std::string(content_format::kInitUrl))
            value = "\"https://cdn.example.test\"";
        if (k.name == std::string(content_format::kInitContentKey))
            value = "\"" + content_signature::ToBase64(key.data(), key.size()) + "\"";
        if (k.type == content_format::InitType::kChannelList)
            value = R"(["production", "qa"])";
        // The opening brace alone has size 1, so the first key gets no comma and each later one
        // does; the closing brace is added when the file is written.
        json += std::string(json.size() > 1 ? ", " : "") + "\"" + k.name + "\": " + value;
    }
    App app(Files{{"init/init.json", json + "}"}});
    EXPECT_EQ(Lines(exshell::CheckApp(app.path())), std::vector<std::string>{}) << json;
}

// A type slip of each switch is named, and so is every other at once.
TEST(Check, NamesEveryFindingAtOnceWithItsStatus) {
    // The object holds six slips: the slash ending the url, the numbers for version and lua_hot,
    // the string for res_hot, the null for img_enc and the unknown luaconfig. Both update switches
    // therefore count as off, so no missing lua_config or res_config is reported, but the missing
    // main script is: 6 + 1 = 7 lines.
    App app(Files{{"init/init.json", R"({"url": "http://h/", "version": 2, "lua_hot": 1, "res_hot": "false",)"
                                     R"( "img_enc": null, "luaconfig": "a.json"})"}});
    const auto lines = Lines(exshell::CheckApp(app.path()));
    const std::vector<std::string> keys = {
        "\"version\" is a number", "\"lua_hot\" is a number",    "\"res_hot\" is the string \"false\"",
        "\"img_enc\" is null",     "\"luaconfig\" is not a key", "\"url\" ends in \"/\""};
    // Stops the test on a wrong count, because lines.back() below needs a list that is not empty.
    ASSERT_EQ(lines.size(), keys.size() + 1) << ::testing::PrintToString(lines);
    for (const std::string& k : keys) {
        // Exactly one, so a slip reported twice fails as well as one left out.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&k](const std::string& l) { return l.find(k) != std::string::npos; }),
                  1)
            << k;
    }
    EXPECT_EQ(lines.back(),
              "lua/ex/main.lua is missing while \"lua_hot\" is off; the start has no main script to run");

    auto r = RunProcess(ExshellPath(), {"check", app.path()}, 30);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    for (const std::string& l : lines)
        EXPECT_EQ(Count(r.out, l + "\n"), 1u) << l << "\n" << r.out;
    // The colon, the space and the line break around the count keep it from matching inside a
    // longer one such as 17.
    EXPECT_NE(r.out.find(": 7 findings\n"), std::string::npos) << r.out;
}

// Every script below lua/ is read for what it asks of the shell; what the level lacks is named by
// file and line, at this shell's level or the one given.
TEST(Check, NamesScriptLinesTheShellLevelLacks) {
    App app({{"lua/ex/a.lua", "-- ExCallC(\"@U,frob\")\nExCallC(\"@U,frob\")\n"},
             {"lua/ex/deep/b.lua", "engine.newSprite('x')\nExCallC('@U,shell')\n"},
             {"lua/ex/notes.txt", "ExCallC(\"@U,frob\")"}});
    // Built from shell_api::kLevel so that it still holds when the level rises. The same text is
    // expected with --min-shell 1, so it names the highest level this shell knows and not the
    // target.
    const std::string frob =
        "lua/ex/a.lua:2: bridge command \"@U,frob\" is not offered by any shell level up to " +
        std::to_string(shell_api::kLevel) + "\n";
    const std::string shell =
        "lua/ex/deep/b.lua:2: bridge command \"@U,shell\" needs shell level 2; the "
        "target is level 1\n";
    // Without --min-shell the target is this shell's own level, which has "@U,shell", so one
    // finding remains and the summary uses the singular.
    auto now = RunProcess(ExshellPath(), {"check", app.path()}, 30);
    EXPECT_EQ(now.exitCode, 1) << now.out << now.err;
    EXPECT_EQ(Count(now.out, frob), 1u) << now.out;
    EXPECT_NE(now.out.find(": 1 finding\n"), std::string::npos) << now.out;

    // The lower target adds "@U,shell" and keeps "@U,frob", hence 2 findings.
    auto older = RunProcess(ExshellPath(), {"check", "--min-shell", "1", app.path()}, 30);
    EXPECT_EQ(older.exitCode, 1) << older.out << older.err;
    EXPECT_EQ(Count(older.out, frob), 1u) << older.out;
    EXPECT_EQ(Count(older.out, shell), 1u) << older.out;
    EXPECT_NE(older.out.find(": 2 findings\n"), std::string::npos) << older.out;
}

// Exit status 2 stands for a command line that cannot be used, and 1 for a folder that is missing
// or has findings.
TEST(Check, BadUsageAndAMissingFolder) {
    // Exists and is empty, so a command that overlooked a bad argument would go on to report the
    // missing init/init.json and end with 1, not 2.
    testing_support::TempDir dir;
    // In turn: no folder, an unknown option, a level below 1, an option without its value and two
    // folders. The first list spells out its type because the element type cannot be deduced from
    // bare braces.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"check"},
                                                 {"check", "--strict", dir.path()},
                                                 {"check", "--min-shell", "0", dir.path()},
                                                 {"check", dir.path(), "--min-shell"},
                                                 {"check", dir.path(), dir.path()}}) {
        auto r = RunProcess(ExshellPath(), args, 30);
        EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args) << r.err;
    }
    // The folder is fresh, so nothing named "nope" can be in it. The message is expected on
    // standard error, unlike findings, which go to standard output.
    auto missing = RunProcess(ExshellPath(), {"check", dir.path() + "nope"}, 30);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("is not a folder"), std::string::npos) << missing.err;
    auto help = RunProcess(ExshellPath(), {"check", "--help"}, 30);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: exshell check APP_DIR"), std::string::npos);
}

// The run names what check finds before the boot, and the boot goes on as a device's would.
TEST(Check, RunWarnsWithTheSameFindings) {
    // Two changed files give four findings: lua_hot is a string, lua_hott is unknown, the main
    // script is missing because lua_hot then counts as false, and the splash picture does not
    // decode.
    App app(
        {{"init/init.json", Init(R"("lua_hott": true)", "\"true\"")}, {"init/splash.png", "not a picture"}});
    const auto lines = Lines(exshell::CheckApp(app.path()));
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    testing_support::TempDir data;
    auto r =
        RunProcess(ExshellPath(), {"run", app.path(), "--data", data.path(), "--fast", "--seconds", "1"}, 60);
    // Neither the 1 nor the 2 of the check command: the findings are warnings and do not stop the
    // run.
    EXPECT_EQ(r.exitCode, 124) << r.err;
    for (const std::string& l : lines)
        EXPECT_EQ(Count(r.err, "exshell run: warning: " + l + "\n"), 1u) << l << "\n" << r.err;
    // With each line found once, an equal total shows that no other warning was printed.
    EXPECT_EQ(Count(r.err, "exshell run: warning: "), lines.size()) << r.err;
}

}  // namespace

// Whether a start fetches decides only whether `exshell run` opens libcurl early: on a "true" of
// either switch, and on nothing a device takes as false.
TEST(Check, TellsWhetherTheStartFetches) {
    // The answer for a file that is missing, broken or not an object is a plain false, though
    // check reports each of these as failing the start.
    const struct {
        const char* name;
        std::string init;  // "" for no init/init.json
        bool fetches;
    } cases[] = {
        {"the demo's", Init(""), true},
        {"res_hot only", Init("", "false"), true},
        {"both off", R"({"url": "http://127.0.0.1:9", "lua_hot": false, "res_hot": false})", false},
        {"a string is not true", R"({"lua_hot": "true", "res_hot": 1})", false},
        {"not JSON", "{\"lua_hot\": true", false},
        {"not an object", "[true]", false},
        {"missing", "", false},
    };
    for (const auto& c : cases) {
        // An empty text would be written as an empty file, which is another case than a missing
        // one, so the file is removed instead. Both arms build a temporary of the same type, so
        // the App is made in place and needs no copy.
        const App app = c.init.empty() ? App({}, {"init/init.json"}) : App({{"init/init.json", c.init}});
        EXPECT_EQ(exshell::AppFetchesAtStart(app.path()), c.fetches) << c.name;
    }
}
