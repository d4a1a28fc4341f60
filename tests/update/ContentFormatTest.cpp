// What the content formats' writers produce, read back by the device's own readers: names and
// digests survive a "lists" file unchanged, names the writer refuses are exactly those the reader
// would split or drop, and descriptors and catalogues keep their texts.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "support/BootConfig.h"
#include "support/TestSupport.h"
#include "support/hooks/TestHooks.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/ExResource.h"
#include "update/ExResourceDir.h"

namespace {

using ExContent::NameFault;

const std::string kDigest = "0123456789abcdef0123456789abcdef";

std::vector<std::string> DeviceNames(const std::string& text, int version) {
    std::vector<ExResourceDir::Item> items;
    if (!ExResourceDir::ParseLists(text.data(), text.size(), version, &items))
        return {"(refused)"};
    std::vector<std::string> names;
    for (const auto& item : items) {
        EXPECT_EQ(item.md5, kDigest) << item.name;
        names.push_back(item.name);
    }
    return names;
}

TEST(ContentFormat, ListedNamesReadBackAsWritten) {
    const struct {
        const char* label;
        std::string name;
        NameFault fault;
        bool deviceKeeps;  // when a server lists it anyway
    } cases[] = {
        {"plain", "a.png", NameFault::kNone, true},
        {"folders", "ui/buttons/ok.png", NameFault::kNone, true},
        {"dots inside a segment", "a..b/..c/d..", NameFault::kNone, true},
        {"three dots", ".../x", NameFault::kNone, true},
        {"dot segment", "./a", NameFault::kNone, true},
        {"empty segment", "a//b", NameFault::kNone, true},
        {"UTF-8", "\xc3\xa9t\xc3\xa9.png", NameFault::kNone, true},
        {"no-break space is no white space", "a\xc2\xa0z", NameFault::kNone, true},
        {"control byte that is no white space", "a\x1fz", NameFault::kNone, true},
        {"NUL byte", std::string("a\0b", 3), NameFault::kNone, true},
        {"reserved names are still names", "lists", NameFault::kNone, true},
        {"leading slash", "/etc/passwd", NameFault::kLeadingSlash, false},
        {"dot-dot alone", "..", NameFault::kDotDotSegment, false},
        {"dot-dot first", "../x", NameFault::kDotDotSegment, false},
        {"dot-dot inside", "a/../../x", NameFault::kDotDotSegment, false},
        {"dot-dot last", "a/..", NameFault::kDotDotSegment, false},
        {"empty", "", NameFault::kEmpty, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ExContent::CheckName(c.name), c.fault);
        if (c.fault == NameFault::kWhiteSpace || c.fault == NameFault::kEmpty)
            continue;  // not one token: cannot be listed at all
        const std::string text =
            ExContent::WriteLists(4, {{"first", kDigest}, {c.name, kDigest}, {"last", kDigest}});
        ExContent::Lists lists;
        ASSERT_TRUE(ExContent::ReadLists(text.data(), text.size(), &lists));
        EXPECT_EQ(lists.version, 4);
        ASSERT_EQ(lists.entries.size(), 3u);
        EXPECT_EQ(lists.entries[1].name, c.name);
        EXPECT_EQ(lists.entries[1].md5, kDigest);
        std::vector<std::string> expected{"first"};
        if (c.deviceKeeps)
            expected.push_back(c.name);
        expected.push_back("last");
        EXPECT_EQ(DeviceNames(text, 4), expected);
    }
}

// One white-space rule: the writer refuses a byte in a name exactly when the reader would split
// the name there.
TEST(ContentFormat, TheWriterRefusesExactlyTheBytesTheReaderSplitsOn) {
    for (int b = 0; b < 256; ++b) {
        const std::string name = std::string("a") + static_cast<char>(b) + "z";
        const bool refused = ExContent::CheckName(name) == NameFault::kWhiteSpace;
        const std::string text = ExContent::WriteLists(1, {{name, kDigest}});
        ExContent::Lists lists;
        ASSERT_TRUE(ExContent::ReadLists(text.data(), text.size(), &lists));
        const bool readBack = lists.entries.size() == 1 && lists.entries[0].name == name;
        EXPECT_NE(refused, readBack) << "byte " << b;
        EXPECT_EQ(refused, ExContent::IsSpace(static_cast<unsigned char>(b))) << "byte " << b;
    }
}

TEST(ContentFormat, VersionsReadBackAsWritten) {
    for (int version : {1, 7, 10, 2023, INT_MAX, 0, -5, INT_MIN}) {
        const std::string file = ExContent::WriteVersion(version);
        EXPECT_EQ(ExContent::LeadingInt(file.data(), file.size()), version) << file;
        const std::string lists = ExContent::WriteLists(version, {{"a", kDigest}});
        EXPECT_EQ(DeviceNames(lists, version), std::vector<std::string>{"a"}) << version;
        const int other = version ^ 1;  // a neighbour that cannot overflow
        EXPECT_EQ(DeviceNames(lists, other), std::vector<std::string>{"(refused)"}) << version;
    }
    // An empty list is still a list of its version.
    EXPECT_EQ(DeviceNames(ExContent::WriteLists(3, {}), 3), std::vector<std::string>{});
}

TEST(ContentFormat, DescriptorsReadBackAsWritten) {
    const struct {
        std::string zip, md5;
        int code;
    } cases[] = {
        {"game.zip", kDigest, 0},
        {"sub/g 1.zip", kDigest, 0},
        {"q\"uote\\back\tslash.zip", kDigest, 0},
        {"\xc3\xa9.zip", kDigest, 0},
        {"", kDigest, 0},
        {"game.zip", "", 5},
    };
    for (const auto& c : cases) {
        const std::string body = ExContent::WriteDescriptor(c.zip, c.md5);
        ExLuaSource::Descriptor d = ExLuaSource::ParseDescriptor(body.data(), body.size());
        EXPECT_EQ(d.code, c.code) << body;
        EXPECT_EQ(d.zip, c.zip) << body;
        EXPECT_EQ(d.md5, c.md5) << body;
    }
}

TEST(ContentFormat, CataloguesReadBackAsWrittenWithoutLeavingTheRoot) {
    testing_support::TempDir home;
    host::Files::Get().setWritablePath(home.path());
    testing_support::ConfigureFromInit();  // only the paths are needed; there is no init.json
    ExResource* res = ExResource::Get();
    host::TestHooks::ResetResourceCatalogue();

    const std::string url = "http://127.0.0.1:9/1/res/";
    ASSERT_TRUE(res->initWithData(ExContent::WriteCatalogue(
        url, {"ui", "../up", "lv \"1\"", "/abs", "a/../b"}, {{"ui"}, {"ui", "lv \"1\""}, {"../up"}, {}})));
    EXPECT_EQ(res->resourceURL(), url);
    ASSERT_EQ(res->directoryCount(), 2u);
    EXPECT_EQ(res->directory(0)->name(), "ui");
    EXPECT_EQ(res->directory(1)->name(), "lv \"1\"");
    ASSERT_EQ(res->gameCount(), 4u);
    EXPECT_EQ(res->game(0).directories, std::vector<int>{0});
    EXPECT_EQ(res->game(1).directories, (std::vector<int>{0, 1}));
    // A game of only refused or no directories has nothing to fetch.
    EXPECT_EQ(res->game(2).complete, 1);
    EXPECT_EQ(res->game(3).complete, 1);
    host::TestHooks::ResetResourceCatalogue();
}

}  // namespace
