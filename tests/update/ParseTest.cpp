// Reading the content server's texts: version numbers, "lists" files and catalogues, including
// broken, binary and enormous ones.
#include <gmock/gmock.h>

#include <climits>

#include "support/ResourceFixture.h"
#include "support/hooks/TestHooks.h"
#include "update/ContentFormat.h"

namespace resource_test {
namespace {

using ::testing::ElementsAre;
using Item = ExResourceDir::Item;

// The parse skips leading white space, takes one optional sign, then digits up to the first other
// byte. With no digit directly after the sign the result is 0, so "- 3" gives 0 and "0x10" stops
// at the x. Values past either end of int are clamped, not wrapped.
TEST(LeadingInt, ReadsAsAStreamReadsAnInt) {
    const struct {
        // A std::string with an explicit length keeps the zero byte of the "5\0009" row; a plain C
        // string would end at it and the case would test nothing.
        std::string text;
        int value;
    } cases[] = {
        {"", 0},
        {"12", 12},
        {"  12abc", 12},
        {"\n\t\r\v\f7", 7},
        {"+7", 7},
        {"-3", -3},
        {"abc", 0},
        {"- 3", 0},
        {"0x10", 0},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999", INT_MIN},
        {std::string("5\0009", 3), 5},
        {std::string(100000, '1'), INT_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_format::LeadingInt(c.text.data(), c.text.size()), c.value) << c.text;
}

// A name is judged segment by segment without being resolved: "a/../b" is refused although it
// would end up inside the folder, while "..a" and ".../x" pass because no segment is exactly "..".
TEST(InsideName, DotDotSegmentsAndLeadingSlashesLeaveTheFolder) {
    for (const char* name : {"a", "a/b", "a..b", "..a", "a..", ".../x", "./a", "a//b", "a/b/", "."})
        EXPECT_TRUE(content_format::IsInsideName(name)) << name;
    for (const char* name : {"..", "../a", "a/..", "a/../b", "/a", "/", "a/b/../../..", "//a"})
        EXPECT_FALSE(content_format::IsInsideName(name)) << name;
}

struct ListsCase {
    const char* label;
    std::string text;
    // The version the caller expects, which the first token of the text has to match.
    int version;
    bool ok;
    std::vector<std::string> names;  // name=md5 pairs
};

// The first token is read as a leading integer, so "3xyz" and "003" both match 3, and an empty
// text matches only version 0. After it names and digests alternate. A last name without a digest
// is dropped, and a name that leaves the folder is skipped together with its digest, so the pairs
// behind it stay aligned.
TEST(Lists, PairsUpToTheFirstIncompleteOne) {
    const ListsCase cases[] = {
        {"empty", "", 1, false, {}},
        {"empty, version 0", "", 0, true, {}},
        {"only version", "3", 3, true, {}},
        {"other version", "4 a m", 3, false, {}},
        {"version with text", "3xyz a m", 3, true, {"a=m"}},
        {"leading zeros", "003 a m", 3, true, {"a=m"}},
        {"negative", "-2 a m", -2, true, {"a=m"}},
        {"any white space", " \t3\r\na\tm\n\nb \v n\f", 3, true, {"a=m", "b=n"}},
        {"trailing single", "3 a m b", 3, true, {"a=m"}},
        {"outside names", "3 ../x m /y m a/../../z m .. m ok m", 3, true, {"ok=m"}},
        {"folders", "3 a/b/c m", 3, true, {"a/b/c=m"}},
        {"binary bytes",
         std::string("3 \xff\x00\x01 \x80", 7),
         3,
         true,
         {std::string("\xff\x00\x01=\x80", 5)}},
    };
    for (const ListsCase& c : cases) {
        std::vector<Item> items;
        EXPECT_EQ(ExResourceDir::ParseLists(c.text.data(), c.text.size(), c.version, &items), c.ok)
            << c.label;
        std::vector<std::string> got;
        for (const Item& i : items) {
            got.push_back(i.name + "=" + i.md5);
            // Parsing alone never marks an item valid.
            EXPECT_EQ(i.valid, 0);
        }
        EXPECT_EQ(got, c.names) << c.label;
    }
}

TEST(Lists, AnEnormousListIsReadWhole) {
    std::string text = "9";
    // Each digest is made from its own number, so the check of the last item would also show a
    // pairing that had slipped by one token.
    for (int i = 0; i < 100000; ++i)
        text += " n" + std::to_string(i) + " " + Md5(std::to_string(i));
    std::vector<Item> items;
    ASSERT_TRUE(ExResourceDir::ParseLists(text.data(), text.size(), 9, &items));
    // Must be an ASSERT, since back() on an empty vector below is undefined.
    ASSERT_EQ(items.size(), 100000u);
    EXPECT_EQ(items.back().name, "n99999");
    EXPECT_EQ(items.back().md5, Md5("99999"));
}

struct CatalogueCase {
    const char* label;
    std::string text;
    bool accepted;
    // The exact log, in order; several refusals are silent and expect none.
    std::vector<std::string> lines;  // what is logged
    std::vector<std::string> dirs;
    // For each game, positions in the directory list, in the order the game names them.
    std::vector<std::vector<int>> games;
};

class Catalogue : public ResourceTest {};

// A non-string entry in "list" or in a game refuses the whole catalogue, and directories named
// before it are not kept. A "list" or "games" of the wrong kind merely counts as absent, and a
// single game of the wrong kind keeps its place as an empty one, so later games keep their index.
TEST_F(Catalogue, ShapesAndTheirResults) {
    const std::string u = "\"url\":\"http://127.0.0.1:1/res/\"";
    // In games, unknown names are dropped, repeats are kept, and a name listed twice means its
    // last directory: for a, b, a the game ["a"] becomes {2}. Outside names vanish from "list"
    // before positions are given, so "ok" becomes directory 0 and the game ["../up","ok"] becomes
    // {0}.
    const CatalogueCase cases[] = {
        {"empty", "", false, {}, {}, {}},
        {"not json", "url=x", false, {}, {}, {}},
        {"binary", std::string("\x00\xff{\x01", 4), false, {}, {}, {}},
        {"trailing garbage", "{" + u + "} x", false, {}, {}, {}},
        {"array root", "[]", false, {"invalid config no src"}, {}, {}},
        {"string root", "\"{}\"", false, {"invalid config no src"}, {}, {}},
        {"no url", "{\"list\":[\"a\"]}", false, {}, {}, {}},
        {"empty url", "{\"url\":\"\",\"list\":[\"a\"]}", false, {}, {}, {}},
        {"url not a string", "{\"url\":5}", false, {}, {}, {}},
        {"only url", "{" + u + "}", true, {}, {}, {}},
        {"list not an array", "{" + u + ",\"list\":\"a\",\"games\":{}}", true, {}, {}, {}},
        {"a number in list",
         "{" + u + ",\"list\":[\"a\",7]}",
         false,
         {"invalid config list[1] not a string"},
         {},
         {}},
        {"null in list",
         "{" + u + ",\"list\":[null]}",
         false,
         {"invalid config list[0] not a string"},
         {},
         {}},
        {"a number in a game",
         "{" + u + ",\"list\":[\"a\"],\"games\":[[\"a\"],[\"a\",[]]]}",
         false,
         {"invalid config games[1][1] not a string"},
         {},
         {}},
        {"games of other kinds",
         "{" + u + ",\"list\":[\"a\"],\"games\":[5,\"a\",{},null,[]]}",
         true,
         {},
         {"a"},
         {{}, {}, {}, {}, {}}},
        {"games in order",
         "{" + u + ",\"list\":[\"a\",\"b\",\"c\"],\"games\":[[\"c\",\"a\"],[\"b\",\"b\"],[\"x\"]]}",
         true,
         {},
         {"a", "b", "c"},
         {{2, 0}, {1, 1}, {}}},
        {"a name twice",
         "{" + u + ",\"list\":[\"a\",\"b\",\"a\"],\"games\":[[\"a\"]]}",
         true,
         {},
         {"a", "b", "a"},
         {{2}}},
        {"outside names",
         "{" + u + ",\"list\":[\"../up\",\"/abs\",\"a/..\",\"ok\",\"x/y\"],\"games\":[[\"../up\",\"ok\"]]}",
         true,
         {},
         {"ok", "x/y"},
         {{0}}},
        {"deep nesting", std::string(200000, '['), false, {}, {}, {}},
        {"deep nesting in a member",
         "{" + u + ",\"extra\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         true,
         {},
         {},
         {}},
    };
    for (const CatalogueCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Catalogues append to one shared instance, so without the reset each case would also see
        // the directories and games of the cases before it.
        host::TestHooks::ResetResourceCatalogue();
        log.clear();
        EXPECT_EQ(ExResource::Get()->initWithData(c.text), c.accepted);
        EXPECT_EQ(log.texts(), c.lines);
        std::vector<std::string> dirs;
        for (size_t i = 0; i < ExResource::Get()->directoryCount(); ++i)
            dirs.push_back(dir(i)->name());
        EXPECT_EQ(dirs, c.dirs);
        std::vector<std::vector<int>> games;
        for (size_t i = 0; i < ExResource::Get()->gameCount(); ++i) {
            const ExResource::GameData& g = ExResource::Get()->game(i);
            games.push_back(g.directories);
            // A game with no directories has nothing to wait for and is complete from the start.
            EXPECT_EQ(g.complete, g.directories.empty() ? 1 : 0);
        }
        EXPECT_EQ(games, c.games);
        // A refusal leaves no address behind, even when the url itself was good and a later member
        // was at fault.
        if (!c.accepted) {
            EXPECT_EQ(ExResource::Get()->resourceURL(), "");
        }
    }
}

// Directories become a, b, a, each keeping the base address of its own catalogue. The second
// game's "a" resolves to the newest one, hence {2, 1}, and the first game stays at index 0.
TEST_F(Catalogue, ASecondCatalogueAppends) {
    ASSERT_TRUE(ExResource::Get()->initWithData(R"({"url":"http://h/r/","list":["a"],"games":[["a"]]})"));
    ASSERT_TRUE(
        ExResource::Get()->initWithData(R"({"url":"http://h/s/","list":["b","a"],"games":[["a","b"]]})"));
    ASSERT_EQ(ExResource::Get()->directoryCount(), 3u);
    EXPECT_EQ(dir(0)->remoteBase(), "http://h/r/a/");
    EXPECT_EQ(dir(2)->remoteBase(), "http://h/s/a/");
    EXPECT_THAT(ExResource::Get()->game(1).directories, ElementsAre(2, 1));
}

TEST_F(Catalogue, ALocalVersionIsReadWhenTheDirectoryIsMade) {
    // Both files have to exist before initWithData, which reads them while making the directories.
    // Text without a number and a missing file both give 0.
    tmp.write("home/.res/a/version", " 12\n");
    tmp.write("home/.res/b/version", "junk");
    ASSERT_TRUE(ExResource::Get()->initWithData(R"({"url":"http://h/r/","list":["a","b","c"]})"));
    EXPECT_EQ(dir(0)->localVersion(), 12);
    EXPECT_EQ(dir(1)->localVersion(), 0);
    EXPECT_EQ(dir(2)->localVersion(), 0);
}

TEST_F(Catalogue, LoadingBeforeAnyPreloadMarksTheDirectoryLoadedWithVersionZero) {
    ASSERT_TRUE(ExResource::Get()->initWithData(R"({"url":"http://h/r/","list":["a"],"games":[["a"]]})"));
    host::Files::Get().createDirectory(tmp.path() + "home/.res/a");
    ExResource::Get()->tryLoadGame(0);
    // No frame is run before this check: with no list read there is nothing to fetch, so the load
    // ends inside tryLoadGame.
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
    EXPECT_EQ(readLocal("a", "version"), "0");
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
}

}  // namespace
}  // namespace resource_test
