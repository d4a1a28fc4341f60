// `exshell verify PUBLIC_DIR`: the demo's content published by the real publisher, then broken one
// way per case; each break is found, named by file, and nothing else is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "exshell/FileIo.h"
#include "exshell/KeyFile.h"
#include "exshell/Publisher.h"
#include "exshell/VerifyCommand.h"
#include "support/Process.h"
#include "support/PublishedTree.h"
#include "support/TestSupport.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Count;
using testing_support::ExshellPath;
using testing_support::RunProcess;

// The demo's content published into a folder of its own, signed or not.
struct Tree {
    // Holds the key file and the public folder side by side, so the secret key lies outside the
    // tree being verified.
    testing_support::TempDir dir;
    // Empty for an unsigned tree. Passed to VerifyTree as it is, an empty key means that
    // signatures are not checked.
    std::string publicKey;  // raw, when signed
    std::string package;    // the file name the descriptor gives the package, read once published

    // Uses EXPECT throughout because GoogleTest's ASSERT macros return from the function and
    // cannot be used in a constructor. A failed publish is therefore recorded, and the constructor
    // still runs on to its end.
    explicit Tree(bool sign) {
        exshell::PublishOptions o;
        o.projectFile = testing_support::SourceDir() + "/examples/demo/content/content.json";
        o.outDir = dir.path() + "public";
        // Nothing has to listen here: the address only ends up in the published catalogue, where
        // several cases edit it.
        o.url = "http://127.0.0.1:8080";
        if (sign) {
            std::string base64, error;
            EXPECT_TRUE(exshell::WriteNewKeyPair(dir.path() + "key", &base64, &error)) << error;
            // The key pair comes back as base64 text, while VerifyTree takes raw bytes. The
            // command line takes base64 again, so the tests that run the program encode it once
            // more.
            EXPECT_TRUE(
                content_signature::FromBase64(base64, content_signature::kPublicKeyBytes, &publicKey));
            o.signKey = dir.path() + "key";
        }
        exshell::PublishReport report;
        EXPECT_TRUE(exshell::Publish(o, &report)) << report.error;
        package = testing_support::PublishedPackage(root() + "1/");
        EXPECT_FALSE(package.empty());
    }
    // Ends in a slash, so relative names such as "1/res_config.json" are appended directly.
    std::string root() const { return dir.path() + "public/"; }
    // The package as the published descriptor names it, below the root.
    std::string packageFile() const { return "1/" + package; }
    // A failed read is recorded and the string is still returned, since ASSERT cannot be used in a
    // function that returns a value.
    std::string read(const std::string& rel) const {
        std::string s;
        EXPECT_TRUE(exshell::ReadWholeFile(root() + rel, &s)) << rel;
        return s;
    }
    // Creates the folders above the file first, so a case can add a whole new folder, such as
    // "2/", by writing one file into it. A failed ASSERT leaves only this function; the calling
    // case goes on.
    void write(const std::string& rel, const std::string& bytes) const {
        fs::create_directories(fs::path(root() + rel).parent_path());
        ASSERT_TRUE(exshell::WriteWholeFile(root() + rel, bytes)) << rel;
    }
    // Changes only the first occurrence: replacing "{" in the catalogue touches just its opening
    // brace. The text must be present, because a break that changed nothing would leave a clean
    // tree and a misleading failure later. Nothing is signed again, so in a signed tree the file's
    // old signature no longer fits.
    void replace(const std::string& rel, const std::string& from, const std::string& to) const {
        std::string s = read(rel);
        const size_t at = s.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << s;
        s.replace(at, from.size(), to);
        write(rel, s);
    }
    // Makes a new pair on each call and drops the secret half, so no file in the tree can carry a
    // signature that fits the returned key.
    std::string otherKey() const {
        std::string pub, secret;
        EXPECT_TRUE(content_signature::GenerateKeyPair(&pub, &secret));
        return pub;
    }
};

// Picks one kind of finding, in the order given: those that make the command fail, or with
// `failing` false the notes that do not.
std::vector<std::string> Lines(const std::vector<exshell::VerifyFinding>& findings, bool failing) {
    std::vector<std::string> out;
    for (const auto& f : findings) {
        if (f.fails == failing)
            out.push_back(exshell::FindingLine(f));
    }
    return out;
}

// Every expected text stands in exactly one line, and there are no other lines.
void ExpectMatches(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    // The equal count is what catches an unexpected extra line; the loop below looks only for the
    // expected texts.
    EXPECT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (const std::string& e : expected) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&e](const std::string& l) { return l.find(e) != std::string::npos; }),
                  1)
            << e << "\n"
            << ::testing::PrintToString(lines);
    }
}

// Guards against false alarms: a freshly published tree must give no finding and no note, through
// the function and through the command, signed and unsigned.
TEST(Verify, TheDemosPublishedContentIsClean) {
    for (bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signed" : "unsigned");
        Tree tree(sign);
        EXPECT_TRUE(exshell::VerifyTree(tree.root(), tree.publicKey).empty());
        // Given one version folder itself.
        EXPECT_TRUE(exshell::VerifyTree(tree.root() + "1", tree.publicKey).empty());
        std::vector<std::string> args = {"verify", tree.root()};
        if (sign) {
            args.push_back("--pubkey");
            args.push_back(content_signature::ToBase64(tree.publicKey.data(), tree.publicKey.size()));
        }
        auto r = RunProcess(ExshellPath(), args, 30);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // The summary speaks of signatures only when a key was given, so a run without one does
        // not claim to have checked them.
        EXPECT_NE(r.out.find(sign ? ": no findings, every signature verifies\n" : ": no findings\n"),
                  std::string::npos)
            << r.out;
    }
}

TEST(Verify, FindsEachSeededBreakAndNothingElse) {
    // kNone verifies without a key, kOwn with the key the tree was signed with, and kOther with a
    // fresh key that signed nothing here.
    enum class Key { kNone, kOwn, kOther };
    struct Case {
        const char* what;
        bool sign;
        Key key;
        // Gets a tree of its own, made just before the call, so a break may delete or overwrite
        // anything without disturbing other cases.
        std::function<void(const Tree&)> breakIt;
        std::vector<std::string> expected;  // a text of each failing line
        // Texts of the lines that do not fail the command. Left out, it means that no note may
        // appear, so each case also checks that its break causes no stray remark.
        std::vector<std::string> notes = {};
    };
    const Case cases[] = {
        {"a file changed after publishing",
         false,
         Key::kNone,
         [](const Tree& t) { t.write("1/res/common/hero.png", "other bytes"); },
         {"1/res/common/hero.png: has the digest "}},
        {"a listed file missing",
         false,
         Key::kNone,
         [](const Tree& t) { fs::remove(t.root() + "1/res/level1/map.json"); },
         {"1/res/level1/map.json: is listed but missing"}},
        {"a listed file empty",
         false,
         Key::kNone,
         [](const Tree& t) { t.write("1/res/common/beep.wav", ""); },
         {"1/res/common/beep.wav: is empty"}},
        {"a digest in upper case",
         false,
         Key::kNone,
         [](const Tree& t) {
             // The digest starts 9 characters after the start of "hero.png " and is 32 hex digits
             // long. Its value stays the same and only the letter case changes, so this shows that
             // the comparison is exact about case.
             std::string lists = t.read("1/res/common/lists");
             const size_t at = lists.find("hero.png ") + 9;
             std::transform(lists.begin() + at, lists.begin() + at + 32, lists.begin() + at, ::toupper);
             t.write("1/res/common/lists", lists);
         },
         {"1/res/common/lists: gives \"hero.png\" the digest"}},
        {"a name no device installs",
         false,
         Key::kNone,
         [](const Tree& t) {
             // The added line has a digest of the right form, so the name, which climbs out of its
             // folder, is the only thing wrong with it.
             t.write("1/res/common/lists",
                     t.read("1/res/common/lists") + "../up.png 0123456789abcdef0123456789abcdef\n");
         },
         {"1/res/common/lists: lists \"../up.png\", which no device installs"}},
        {"version and lists disagree",
         false,
         Key::kNone,
         [](const Tree& t) { t.write("1/res/common/version", "999\n"); },
         {"but \"version\" holds 999"}},
        {"version missing",
         false,
         Key::kNone,
         [](const Tree& t) { fs::remove(t.root() + "1/res/common/version"); },
         {"1/res/common/version: is missing"}},
        {"version 0",
         false,
         Key::kNone,
         [](const Tree& t) { t.write("1/res/level1/version", "0\n"); },
         {"1/res/level1/version: holds no version other than 0", "1/res/level1/lists: begins with version"}},
        {"lists missing",
         false,
         Key::kNone,
         [](const Tree& t) { fs::remove(t.root() + "1/res/common/lists"); },
         {"1/res/common/lists: is missing"}},
        {"lists empty",
         false,
         Key::kNone,
         [](const Tree& t) { t.write("1/res/common/lists", " \n"); },
         {"1/res/common/lists: is empty"}},
        {"a catalogue name without its folder",
         false,
         Key::kNone,
         [](const Tree& t) { fs::remove_all(t.root() + "1/res/level1"); },
         {"1/res_config.json: \"list\" names \"level1\", but 1/res/level1/ is missing"}},
        {"a game naming a directory the catalogue lacks",
         false,
         Key::kNone,
         [](const Tree& t) {
             // Breaks the second game only; the index in the finding counts from 0, hence
             // "games"[1].
             t.replace("1/res_config.json", "[\"common\",\"level1\"]]", "[\"common\",\"level2\"]]");
         },
         {"1/res_config.json: \"games\"[1] names \"level2\", which \"list\" does not hold"}},
        {"a catalogue address without its slash",
         false,
         Key::kNone,
         [](const Tree& t) { t.replace("1/res_config.json", "/1/res/\"", "/1/res\""); },
         {"does not end in \"/\""}},
        {"parallel that is not an integer",
         false,
         Key::kNone,
         [](const Tree& t) { t.replace("1/res_config.json", "{", "{\"parallel\":\"8\","); },
         {"1/res_config.json: \"parallel\" is not an integer"}},
        {"parallel far above the most a device keeps",
         false,
         Key::kNone,
         [](const Tree& t) { t.replace("1/res_config.json", "{", "{\"parallel\":3000000000,"); },
         {},
         {"1/res_config.json: note: \"parallel\" is above 16; a device keeps 16 requests in flight"}},
        {"a catalogue address with its scheme in capitals",
         false,
         Key::kNone,
         [](const Tree& t) { t.replace("1/res_config.json", "http://", "HTTP://"); },
         {}},
        {"a catalogue address with a query",
         false,
         Key::kNone,
         [](const Tree& t) { t.replace("1/res_config.json", "1/res/\"", "1/res/?v=2\""); },
         {"1/res_config.json: \"url\" \"http://127.0.0.1:8080/1/res/?v=2\" holds a query"}},
        {"a package changed after publishing",
         false,
         Key::kNone,
         [](const Tree& t) { t.write(t.packageFile(), t.read(t.packageFile()) + "x"); },
         {"1/lua_config.json: \"md5\" is "}},
        {"a package missing",
         false,
         Key::kNone,
         [](const Tree& t) { fs::remove(t.root() + t.packageFile()); },
         {"1/lua_config.json: names the package \"{zip}\", but 1/{zip} is missing"}},
        {"a package empty",
         false,
         Key::kNone,
         [](const Tree& t) { t.write(t.packageFile(), ""); },
         {"1/{zip}: is empty"}},
        {"a digest in the descriptor in upper case",
         false,
         Key::kNone,
         [](const Tree& t) {
             // The 7 skips the member's name, the colon and the opening quote, which leaves `at`
             // on the first of the 32 digits. Two lines are expected: one for the form, and one
             // because the text no longer equals the package's own digest.
             std::string d = t.read("1/lua_config.json");
             const size_t at = d.find("\"md5\":\"") + 7;
             std::transform(d.begin() + at, d.begin() + at + 32, d.begin() + at, ::toupper);
             t.write("1/lua_config.json", d);
         },
         {"\"md5\" is not 32 lower-case hex digits", " but 1/{zip} has "}},
        {"a wrong sha256",
         false,
         Key::kNone,
         [](const Tree& t) {
             // The first "}" is taken as the end of the descriptor, so the new member lands at its
             // end. Sixty-four digits are a well-formed SHA-256, so the finding is about the value
             // and not the form.
             t.replace("1/lua_config.json", "}", ",\"sha256\":\"" + std::string(64, '0') + "\"}");
         },
         {"1/lua_config.json: \"sha256\" differs from 1/{zip}'s"}},
        {"leftovers no device fetches",
         false,
         Key::kNone,
         [](const Tree& t) {
             // Three kinds of leftover: a file its directory does not list, a directory the
             // catalogue does not name, and a version folder with neither descriptor nor
             // catalogue. All three give notes, so the list of failing lines is empty.
             t.write("1/res/common/old.png", "old");
             t.write("1/res/retired/version", "3\n");
             t.write("2/readme.txt", "x");
         },
         {},
         {"2/: note: holds no descriptor or catalogue", "1/res/common/old.png: note: is not listed",
          "1/res/retired/: note: is not named in the catalogue"}},
        {"an unsigned tree checked with a key",
         false,
         Key::kOther,
         [](const Tree&) {},
         {"1/lua_config.json: has no \"sha256\"", "1/lua_config.json: signature missing",
          "1/res_config.json: signature missing", "1/res/common/lists: signature missing",
          "1/res/level1/lists: signature missing"}},
        {"a signed tree checked with another key",
         true,
         Key::kOther,
         [](const Tree&) {},
         {"1/lua_config.json: signature does not verify", "1/res_config.json: signature does not verify",
          "1/res/common/lists: signature does not verify", "1/res/level1/lists: signature does not verify",
          "1/res/common/lists.json: signature does not verify",
          "1/res/level1/lists.json: signature does not verify"}},
        {"a signed lists changed",
         true,
         Key::kOwn,
         [](const Tree& t) { t.write("1/res/common/lists", t.read("1/res/common/lists") + "\n"); },
         {"1/res/common/lists: signature does not verify",
          "1/res/common/lists: differs from the catalogue's \"dirs\""}},
        {"a files table of another directory, validly signed",
         true,
         Key::kOwn,
         [](const Tree& t) {
             // Copies the table together with its signature, so the signature still verifies under
             // the tree's own key. What gives the swap away is the content: the digest held in the
             // catalogue, the directory named inside, and the missing entries for the files of
             // "common".
             for (const char* f : {"lists.json", "lists.json.sig"})
                 t.write(std::string("1/res/common/") + f, t.read(std::string("1/res/level1/") + f));
         },
         {"1/res/common/lists.json: differs from the catalogue's \"dirs\"",
          "1/res/common/lists.json: names the directory \"level1\"",
          "1/res/common/lists.json: has no size and sha256 for \"beep.wav\"",
          "1/res/common/lists.json: has no size and sha256 for \"hero.png\""}},
        {"a signature removed",
         true,
         Key::kOwn,
         [](const Tree& t) { fs::remove(t.root() + "1/res_config.json.sig"); },
         {"1/res_config.json: signature missing"}},
        {"a signed descriptor pointed at another package",
         true,
         Key::kOwn,
         [](const Tree& t) {
             // The copy has the same bytes, so the file exists and its digests still match the
             // descriptor. That leaves the stale signature as the only finding. The package no
             // longer named is expected to give no note.
             t.write("1/other.zip", t.read(t.packageFile()));
             t.replace("1/lua_config.json", t.package, "other.zip");
         },
         {"1/lua_config.json: signature does not verify"}},
        {"a signed tree checked without a key",
         true,
         Key::kNone,
         [](const Tree& t) { t.write("1/res/common/lists.sig", "garbage"); },
         {}},
        {"nothing published",
         false,
         Key::kNone,
         [](const Tree& t) { fs::remove_all(t.root() + "1"); },
         {".: holds no published version"}},
    };
    // Publishes anew for each case, since the breaks are never undone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(c.sign);
        c.breakIt(tree);
        // Must come before VerifyTree but may come after the break: the tree's own key was stored
        // when it was published, and no break changes it.
        const std::string key = c.key == Key::kNone  ? ""
                                : c.key == Key::kOwn ? tree.publicKey
                                                     : tree.otherKey();
        const auto findings = exshell::VerifyTree(tree.root(), key);
        // "{zip}" stands for the package's name, which carries its digest.
        std::vector<std::string> expected = c.expected;
        // Works on a copy because the table is const. Only failing texts are filled in; the notes
        // are compared as written, so "{zip}" in a note would stay literal.
        for (std::string& e : expected) {
            for (size_t at; (at = e.find("{zip}")) != std::string::npos;)
                e.replace(at, 5, tree.package);
        }
        // Failing lines and notes are compared separately, so a finding reported with the wrong
        // severity fails both checks: it is missing from one list and extra in the other.
        ExpectMatches(Lines(findings, true), expected);
        ExpectMatches(Lines(findings, false), c.notes);
    }
}

// What a device refuses outright is a finding of the command, whatever else the tree holds.
TEST(Verify, TheCommandFailsForEveryFileADeviceRefuses) {
    const struct {
        const char* what;
        const char* file;
        // For the first case this is only a placeholder: the loop below replaces it with the
        // published catalogue less one byte.
        std::string bytes;  // "" for an empty file
        // Looked for inside the output, not compared with a whole line. The first text stops
        // before the byte offset, which depends on the published content; the others run to the
        // line's end.
        const char* line;
    } cases[] = {
        {"a catalogue broken by one byte", "1/res_config.json", "",
         "1/res_config.json: is not JSON: Missing a comma or '}' after an object member. (at byte "},
        {"an empty descriptor", "1/lua_config.json", "",
         "1/lua_config.json: is empty; a device refuses it\n"},
        {"an HTML page as descriptor", "1/lua_config.json", "<html><body>Not Found</body></html>\n",
         "1/lua_config.json: is not JSON: Invalid value. (at byte 0); a device refuses it\n"},
        {"a catalogue whose url is a number", "1/res_config.json", "{\"url\": 5}\n",
         "1/res_config.json: \"url\" is missing or not a non-empty string; a device refuses the catalogue\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Unsigned and verified without a key, so no signature finding can add to the count of one
        // expected below.
        Tree tree(false);
        std::string bytes = c.bytes;
        // Compares pointers, not texts. `c` refers to an element of the array itself, so this
        // holds for the first case; a loop over copies would work too, but a copied string would
        // not.
        if (c.what == cases[0].what) {
            bytes = tree.read(c.file);
            // Drops the last closing brace, which ends the outer object, so the parser reaches the
            // end of the text while still inside it.
            bytes.erase(bytes.rfind('}'), 1);
        }
        tree.write(c.file, bytes);
        auto r = RunProcess(ExshellPath(), {"verify", tree.root()}, 30);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(Count(r.out, c.line), 1u) << r.out;
        // The summary must count exactly one: a refused file may not also cause follow-up
        // findings, such as directories or a package that can no longer be looked up through it.
        EXPECT_NE(r.out.find(": 1 finding\n"), std::string::npos) << r.out;
    }
}

TEST(Verify, TheCommandPrintsEveryFindingAndFailsOnlyForFindings) {
    // Two breaks that fail and one leftover that is only a note, all in one tree, to show that the
    // command does not stop at the first finding.
    Tree tree(false);
    tree.write("1/res/common/hero.png", "other bytes");
    fs::remove(tree.root() + tree.packageFile());
    tree.write("1/res/common/old.png", "old");
    auto r = RunProcess(ExshellPath(), {"verify", tree.root()}, 30);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "1/res/common/hero.png: has the digest "), 1u) << r.out;
    // The package's name is taken from the tree because it contains the digest and so cannot be
    // written here as fixed text.
    EXPECT_EQ(Count(r.out, tree.packageFile() + " is missing\n"), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "1/res/common/old.png: note: "), 1u) << r.out;
    // The note is printed but not counted: three lines are reported, and the summary says 2.
    EXPECT_NE(r.out.find(": 2 findings\n"), std::string::npos) << r.out;

    // Notes alone do not fail.
    Tree clean(false);
    clean.write("1/res/common/old.png", "old");
    auto notes = RunProcess(ExshellPath(), {"verify", clean.root()}, 30);
    EXPECT_EQ(notes.exitCode, 0) << notes.out;

    // An unsigned tree against a key: exactly the five missing pieces.
    const std::string key = content_signature::ToBase64(clean.otherKey().data(), 32);
    auto keyed = RunProcess(ExshellPath(), {"verify", clean.root(), "--pubkey", key}, 30);
    EXPECT_EQ(keyed.exitCode, 1);
    // Four signatures are missing: those of the descriptor, the catalogue and the two "lists"
    // files. The fifth piece is the descriptor's "sha256", checked on the next line.
    EXPECT_EQ(Count(keyed.out, "signature missing"), 4u) << keyed.out;
    EXPECT_EQ(Count(keyed.out, "has no \"sha256\""), 1u) << keyed.out;

    // Misuse of the command line: no folder, an option without its value, a key that is not
    // accepted, an unknown option, and two folders. Each gives 2, so a script can tell a wrong
    // call from a tree with findings, which gives 1.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"verify"},
                                                 {"verify", clean.root(), "--pubkey"},
                                                 {"verify", clean.root(), "--pubkey", "c2hvcnQ="},
                                                 {"verify", clean.root(), "--deep"},
                                                 {"verify", clean.root(), clean.root()}}) {
        EXPECT_EQ(RunProcess(ExshellPath(), args, 30).exitCode, 2) << ::testing::PrintToString(args);
    }
    // The call itself is well formed, so a folder that does not exist gives 1 and not 2, with the
    // reason on the error output.
    auto missing = RunProcess(ExshellPath(), {"verify", clean.root() + "nope"}, 30);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("is not a folder"), std::string::npos) << missing.err;
}

}  // namespace
