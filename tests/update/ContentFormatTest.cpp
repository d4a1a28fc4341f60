// What the content formats' writers produce, read back by the device's own readers: names and
// digests survive a "lists" file unchanged, names the writer refuses are exactly those the reader
// would split or drop, and descriptors and catalogues keep their texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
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

using content_format::NameFault;

// DeviceNames() compares the digest of each item it gets back with this one, so a list handed to
// it must be written with this digest throughout.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

// Returns the names the device's own list reader keeps, in file order. A refused text gives the
// single marker "(refused)", which keeps it apart from an accepted list with no entries, an empty
// vector. A wrong digest fails the running test through EXPECT_EQ but leaves the returned names as
// they are.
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
    // The writer's verdict and the device's behaviour are stated separately and must agree: each
    // name without a fault is kept, each faulty one is not. The faults go by whole path segments,
    // so "a..b/..c/d.." passes while "a/.." does not.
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
        EXPECT_EQ(content_format::CheckName(c.name), c.fault);
        // No row here carries white space; the byte-by-byte test below covers that fault.
        if (c.fault == NameFault::kWhiteSpace || c.fault == NameFault::kEmpty)
            continue;  // not one token: cannot be listed at all
        // WriteLists() writes a faulty name as given, which lets the test play a server that lists
        // it anyway. The case sits between two good names, so a reader that stopped at the bad
        // entry, or lost its place there, would also lose "last".
        const std::string text =
            content_format::WriteLists(4, {{"first", kDigest}, {c.name, kDigest}, {"last", kDigest}});
        content_format::Lists lists;
        // The plain reader does not judge names: even "../x" comes back as the second of three
        // entries. Dropping it is left to ExResourceDir::ParseLists(), behind DeviceNames() below,
        // which then yields just "first" and "last".
        ASSERT_TRUE(content_format::ReadLists(text.data(), text.size(), &lists));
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
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
        const std::string name = std::string("a") + static_cast<char>(b) + "z";
        // Just the white-space fault counts as a refusal here. A slash gives "a/z", an ordinary
        // path, and has to read back like any letter.
        const bool refused = content_format::CheckName(name) == NameFault::kWhiteSpace;
        const std::string text = content_format::WriteLists(1, {{name, kDigest}});
        content_format::Lists lists;
        ASSERT_TRUE(content_format::ReadLists(text.data(), text.size(), &lists));
        // A split name does not make ReadLists() fail, so the split has to be seen in the result:
        // either the number of entries or the name of the first one differs from what was written.
        const bool readBack = lists.entries.size() == 1 && lists.entries[0].name == name;
        // On two bools, "not equal" means exactly one holds. It fails both for a byte that is
        // accepted but splits the name and for one that is refused though it would have read back
        // whole.
        EXPECT_NE(refused, readBack) << "byte " << b;
        EXPECT_EQ(refused, content_format::IsSpace(static_cast<unsigned char>(b))) << "byte " << b;
    }
}

TEST(ContentFormat, VersionsReadBackAsWritten) {
    // Zero, negative numbers and both ends of int are included because the version goes through
    // text and back, where a sign or the last digit is easily lost.
    for (int version : {1, 7, 10, 2023, INT_MAX, 0, -5, INT_MIN}) {
        const std::string file = content_format::WriteVersion(version);
        EXPECT_EQ(content_format::LeadingInt(file.data(), file.size()), version) << file;
        const std::string lists = content_format::WriteLists(version, {{"a", kDigest}});
        EXPECT_EQ(DeviceNames(lists, version), std::vector<std::string>{"a"}) << version;
        // Flipping the lowest bit gives 6 for 7, -6 for -5 and INT_MAX - 1 for INT_MAX, where
        // adding 1 would overflow. The device must refuse a list whose own version is not the one
        // it was told to expect.
        const int other = version ^ 1;  // a neighbour that cannot overflow
        EXPECT_EQ(DeviceNames(lists, other), std::vector<std::string>{"(refused)"}) << version;
    }
    // An empty list is still a list of its version.
    EXPECT_EQ(DeviceNames(content_format::WriteLists(3, {}), 3), std::vector<std::string>{});
}

TEST(ContentFormat, DescriptorsReadBackAsWritten) {
    // The names hold what JSON has to escape (quote, backslash, tab) as well as a space and UTF-8
    // bytes. An empty zip name is no failure and keeps code 0, whereas an empty digest gives code
    // 5.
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
        const std::string body = content_format::WriteDescriptor(c.zip, c.md5);
        ExLuaSource::Descriptor d = ExLuaSource::ParseDescriptor(body.data(), body.size());
        EXPECT_EQ(d.code, c.code) << body;
        // The texts are compared on the failing row too: with code 5 the zip name is still filled
        // in.
        EXPECT_EQ(d.zip, c.zip) << body;
        EXPECT_EQ(d.md5, c.md5) << body;
    }
}

TEST(ContentFormat, CataloguesReadBackAsWrittenWithoutLeavingTheRoot) {
    testing_support::TempDir home;
    host::Files::Get().setWritablePath(home.path());
    testing_support::ConfigureFromInit();  // only the paths are needed; there is no init.json
    ExResource* res = ExResource::Get();
    // The catalogue lives in a singleton shared by the tests of this process, so it is cleared
    // before use and again at the end. The pointer taken above stays in use after the reset.
    host::TestHooks::ResetResourceCatalogue();

    const std::string url = "http://127.0.0.1:9/1/res/";
    // Of the five listed directories "../up", "/abs" and "a/../b" are refused. "ui" becomes
    // directory 0 and the one with quotes, third in the written list, becomes directory 1.
    ASSERT_TRUE(res->initWithData(content_format::WriteCatalogue(
        url, {"ui", "../up", "lv \"1\"", "/abs", "a/../b"}, {{"ui"}, {"ui", "lv \"1\""}, {"../up"}, {}})));
    EXPECT_EQ(res->resourceURL(), url);
    ASSERT_EQ(res->directoryCount(), 2u);
    EXPECT_EQ(res->directory(0)->name(), "ui");
    EXPECT_EQ(res->directory(1)->name(), "lv \"1\"");
    // Games are not dropped along with their directories: the one naming just "../up" and the
    // empty one remain, so game numbers still match positions in the catalogue.
    ASSERT_EQ(res->gameCount(), 4u);
    EXPECT_EQ(res->game(0).directories, std::vector<int>{0});
    // Games hold indices into the filtered list, hence 0 and 1 here and not the written positions
    // 0 and 2.
    EXPECT_EQ(res->game(1).directories, (std::vector<int>{0, 1}));
    // A game of only refused or no directories has nothing to fetch.
    EXPECT_EQ(res->game(2).complete, 1);
    EXPECT_EQ(res->game(3).complete, 1);
    host::TestHooks::ResetResourceCatalogue();
}

// The descriptor reader the device and `exshell verify` share: what it refuses, and why.
TEST(ContentFormat, TheDescriptorReaderRefusesWhatADeviceRefuses) {
    using content_format::DescriptorFault;
    // The body is a std::string, not a C string, because one row carries text behind a NUL byte
    // and its full length must reach the reader.
    const struct {
        std::string body;
        DescriptorFault fault;
        const char* why;  // the start of the reason
    } cases[] = {
        {content_format::WriteDescriptor("g.zip", kDigest, std::string(64, 'a')), DescriptorFault::kNone, ""},
        // The text ends at its first NUL byte.
        {std::string("{\"zip\":\"g.zip\",\"md5\":\"abc\"}\0<html>", 33), DescriptorFault::kNone, ""},
        {"", DescriptorFault::kEmpty, "is empty"},
        {"<html><body>Not Found</body></html>", DescriptorFault::kNotJson,
         "is not JSON: Invalid value. (at byte 0)"},
        {R"({"zip":"g.zip","md5":"abc"})" + std::string("x"), DescriptorFault::kNotJson, "is not JSON: "},
        {R"(["g.zip"])", DescriptorFault::kNotObject, "is not a JSON object"},
        {R"({"md5":"abc"})", DescriptorFault::kNoMember, "\"zip\" is missing"},
        {R"({"zip":"g.zip","md5":5})", DescriptorFault::kNoMember, "\"md5\" is missing or not a string"},
        {R"({"zip":"g.zip","md5":""})", DescriptorFault::kEmptyDigest, "\"md5\" is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        content_format::Descriptor d;
        // Starts as something other than kNone, so the successful rows pass only if the reader
        // sets kNone itself.
        DescriptorFault fault = DescriptorFault::kEmptyDigest;
        std::string why;
        EXPECT_EQ(content_format::ReadDescriptor(c.body.data(), c.body.size(), &d, &fault, &why),
                  c.fault == DescriptorFault::kNone);
        EXPECT_EQ(fault, c.fault);
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test. The empty prefix of the successful rows matches any text.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        // The device's failure codes come from the same reading.
        const int code = ExLuaSource::ParseDescriptor(c.body.data(), c.body.size()).code;
        // Compares success with success only; which non-zero code belongs to which fault is not
        // checked here.
        EXPECT_EQ(code == 0, c.fault == DescriptorFault::kNone) << code;
    }
    content_format::Descriptor d;
    // Callers that do not need the fault or its reason may pass null for both. The first row is
    // also the one written with a SHA-256, so all three texts can be checked.
    ASSERT_TRUE(
        content_format::ReadDescriptor(cases[0].body.data(), cases[0].body.size(), &d, nullptr, nullptr));
    EXPECT_EQ(d.zip, "g.zip");
    EXPECT_EQ(d.md5, kDigest);
    EXPECT_EQ(d.sha256, std::string(64, 'a'));
    // A null pointer with length 0 must be refused like an empty text.
    EXPECT_FALSE(content_format::ReadDescriptor(nullptr, 0, &d, nullptr, nullptr));
}

// The catalogue reader: a refusal names its place, and what a device passes over is told apart
// from what it uses, "parallel" above all.
TEST(ContentFormat, TheCatalogueReaderReadsAsADeviceDoes) {
    using Fault = content_format::CatalogueFault;
    // Serves twice: cut short by three bytes it is the broken JSON of the first row, and whole it
    // is the catalogue that must read back below.
    const std::string good =
        content_format::WriteCatalogue("http://h/1/res/", {"a", "b"}, {{"a"}, {"a", "b"}});
    // index is the position in "list" or the number of the game, item the position inside that
    // game. In the last row the game 5 is passed over for not being an array, and the null in
    // ["a",null] is reported as game 2, item 1. In the row before, the bad list name wins over the
    // bad game name [4].
    const struct {
        std::string body;
        Fault::Kind kind;
        unsigned index, item;
    } refused[] = {
        {good.substr(0, good.size() - 3), Fault::kNotJson, 0, 0},
        {"[]", Fault::kNotObject, 0, 0},
        {R"({"url":5,"list":["a"]})", Fault::kNoUrl, 0, 0},
        {R"({"url":"","list":["a"]})", Fault::kNoUrl, 0, 0},
        {R"({"url":"u","list":["a",3],"games":[[4]]})", Fault::kListName, 1, 0},
        {R"({"url":"u","list":["a"],"games":[5,["a"],["a",null]]})", Fault::kGameName, 2, 1},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        content_format::Catalogue catalogue;
        Fault fault;
        std::string why;
        EXPECT_FALSE(content_format::ReadCatalogue(c.body.data(), c.body.size(), &catalogue, &fault, &why));
        EXPECT_EQ(fault.kind, c.kind);
        EXPECT_EQ(fault.index, c.index);
        EXPECT_EQ(fault.item, c.item);
        EXPECT_FALSE(why.empty());
        // A refusal leaves nothing half read: the url stays empty even in the rows where "u"
        // itself was valid.
        EXPECT_TRUE(catalogue.url.empty());
        // The device must refuse the same bodies. It fills the shared catalogue object, hence the
        // reset after each row.
        EXPECT_FALSE(ExResource::Get()->initWithData(c.body));
        host::TestHooks::ResetResourceCatalogue();
    }

    content_format::Catalogue c;
    Fault fault;
    ASSERT_TRUE(content_format::ReadCatalogue(good.data(), good.size(), &c, &fault, nullptr));
    EXPECT_EQ(fault.kind, Fault::kNone);
    EXPECT_EQ(c.url, "http://h/1/res/");
    EXPECT_EQ(c.list, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.games, (std::vector<std::vector<std::string>>{{"a"}, {"a", "b"}}));
    // A wrong container is tolerated where a wrong name is not: "list" is an object and the second
    // game a number, yet the read succeeds and both are flagged.
    const std::string loose = R"({"url":"u","list":{"a":1},"games":[["x"],7]})";
    ASSERT_TRUE(content_format::ReadCatalogue(loose.data(), loose.size(), &c, nullptr, nullptr));
    EXPECT_TRUE(c.listNotArray);
    // The same object still held "a" and "b" from the read before, so this also shows that a read
    // replaces old contents.
    EXPECT_TRUE(c.list.empty());
    EXPECT_EQ(c.gamesNotArrays, std::vector<size_t>{1});
    // The number keeps its place as an empty game, so the games after such an entry would not
    // shift to other numbers.
    EXPECT_EQ(c.games, (std::vector<std::vector<std::string>>{{"x"}, {}}));

    // The result lies between 1 and 16, and 1 stands in for a missing or unusable value. 17 is cut
    // to 16 and flagged, -4 is raised to 1 without a flag. 8.0 is no integer despite its whole
    // value, while 18446744073709551615, beyond a signed 64-bit number, still counts as one and is
    // cut to 16.
    const struct {
        const char* value;  // null: no member
        int parallel;
        bool notInteger, aboveMax;
    } parallel[] = {
        {nullptr, 1, false, false},      {"8", 8, false, false},
        {"16", 16, false, false},        {"17", 16, false, true},
        {"3000000000", 16, false, true}, {"18446744073709551615", 16, false, true},
        {"1", 1, false, false},          {"-4", 1, false, false},
        {"8.0", 1, true, false},         {"\"8\"", 1, true, false},
        {"true", 1, true, false},
    };
    for (const auto& p : parallel) {
        // The value is pasted in as raw JSON, so the row with inner quotes yields a string and not
        // a number. A null row gives just {"url":"u"}. The parentheses around the conditional are
        // needed because + binds tighter than ?:.
        const std::string body =
            std::string(R"({"url":"u")") + (p.value ? std::string(",\"parallel\":") + p.value : "") + "}";
        SCOPED_TRACE(body);
        ASSERT_TRUE(content_format::ReadCatalogue(body.data(), body.size(), &c, nullptr, nullptr));
        EXPECT_EQ(c.parallel, p.parallel);
        // The catalogue object is reused from row to row, so a flag left over from an earlier row
        // would fail here.
        EXPECT_EQ(c.parallelNotInteger, p.notInteger);
        EXPECT_EQ(c.parallelAboveMax, p.aboveMax);
    }
}

// "min_shell" reads back as written in both files, and a value a device cannot use as a level
// counts as absent; 0 leaves the member out, so such a release keeps its bytes.
TEST(ContentFormat, MinShellReadsBackAsWrittenInTheDescriptorAndTheCatalogue) {
    for (int level : {0, 1, 2, 7, INT_MAX}) {
        SCOPED_TRACE(level);
        const std::string descriptor = content_format::WriteDescriptor("g.zip", kDigest, "", level);
        content_format::Descriptor d;
        ASSERT_TRUE(
            content_format::ReadDescriptor(descriptor.data(), descriptor.size(), &d, nullptr, nullptr));
        EXPECT_EQ(d.minShell, level);
        EXPECT_EQ(d.md5, kDigest);
        // "parallel" is 4, a value no level in the loop takes, so swapping the two neighbouring
        // int arguments would show.
        const std::string catalogue =
            content_format::WriteCatalogue("http://h/1/res/", {"a"}, {{"a"}}, 4, level);
        content_format::Catalogue c;
        ASSERT_TRUE(content_format::ReadCatalogue(catalogue.data(), catalogue.size(), &c, nullptr, nullptr));
        EXPECT_EQ(c.minShell, level);
        EXPECT_EQ(c.parallel, 4);
        // Equality of the two bools covers both directions: the member is missing at level 0 and
        // present at each other level.
        EXPECT_EQ(descriptor.find("min_shell") == std::string::npos, level == 0) << descriptor;
        EXPECT_EQ(catalogue.find("min_shell") == std::string::npos, level == 0) << catalogue;
    }
    EXPECT_EQ(content_format::WriteDescriptor("g.zip", kDigest, "", 0),
              content_format::WriteDescriptor("g.zip", kDigest));
    // Negative numbers, fractions, strings and null all read as 0, the value for no requirement. A
    // number too large for int becomes INT_MAX instead, so an enormous level does not turn into
    // none.
    const struct {
        const char* value;
        int level;
    } read[] = {
        {"3", 3},
        {"0", 0},
        {"-2", 0},
        {"3.0", 0},
        {"\"3\"", 0},
        {"null", 0},
        {"9999999999", INT_MAX},
        {"18446744073709551615", INT_MAX},
    };
    for (const auto& r : read) {
        // Begins with the comma and ends with the closing brace, so the same tail completes both
        // bodies: for the first row the catalogue is {"url":"u","min_shell":3}.
        const std::string member = std::string(",\"min_shell\":") + r.value + "}";
        const std::string descriptor = R"({"zip":"g.zip","md5":")" + kDigest + "\"" + member;
        const std::string catalogue = R"({"url":"u")" + member;
        SCOPED_TRACE(descriptor);
        content_format::Descriptor d;
        ASSERT_TRUE(
            content_format::ReadDescriptor(descriptor.data(), descriptor.size(), &d, nullptr, nullptr));
        EXPECT_EQ(d.minShell, r.level);
        content_format::Catalogue c;
        ASSERT_TRUE(content_format::ReadCatalogue(catalogue.data(), catalogue.size(), &c, nullptr, nullptr));
        EXPECT_EQ(c.minShell, r.level);
    }
}

// One URL rule for every base address; the scheme's letters count in any case.
TEST(ContentFormat, TheBaseAddressRule) {
    const struct {
        const char* url;
        content_format::Scheme scheme;
        const char* host;  // null: refused
    } cases[] = {
        {"https://cdn.example.test/game", content_format::Scheme::kHttps, "cdn.example.test"},
        {"HTTPS://cdn.example.test:8443/", content_format::Scheme::kHttps, "cdn.example.test"},
        {"HTTP://127.0.0.1:8080", content_format::Scheme::kHttp, "127.0.0.1"},
        {"hTtP://[::1]:80/x", content_format::Scheme::kHttp, "[::1]"},
        {"ftp://cdn.example.test/", content_format::Scheme::kOther, nullptr},
        {"cdn.example.test/game", content_format::Scheme::kOther, nullptr},
        {"", content_format::Scheme::kOther, nullptr},
        {"https://", content_format::Scheme::kHttps, nullptr},
        {"http:///path", content_format::Scheme::kHttp, nullptr},
        {"http://:80/", content_format::Scheme::kHttp, nullptr},
        {"https://h/game?v=1", content_format::Scheme::kHttps, nullptr},
        {"https://h/#top", content_format::Scheme::kHttps, nullptr},
        {"https://h/my game", content_format::Scheme::kHttps, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(content_format::SchemeOf(c.url), c.scheme);
        std::string host, why;
        EXPECT_EQ(content_format::CheckBaseUrl(c.url, &host, &why), c.host != nullptr);
        // The host is compared only for an accepted address; a refused one must explain itself
        // instead.
        if (c.host)
            EXPECT_EQ(host, c.host);
        else
            EXPECT_FALSE(why.empty());
    }
}

// The key table says which mistyped key stops the start; the device agrees key by key.
TEST(ContentFormat, TheInitKeyTableMatchesTheDevice) {
    testing_support::TempDir package, home;
    // Both roots must be set before the loop, since each round writes its init.json into the
    // package and then configures from it.
    host::Files::Get().setPackageRoot(package.path());
    host::Files::Get().setWritablePath(home.path());
    // Taken by reference because the lookup below is compared by address: a copy of the entry
    // would have a different one.
    for (const content_format::InitKey& key : content_format::InitKeys()) {
        SCOPED_TRACE(key.name);
        EXPECT_EQ(content_format::FindInitKey(key.name), &key);
        // A number is neither of the types the table uses.
        package.write("init/init.json", std::string("{\"") + key.name + "\": 5}");
        // The file holds this one key and nothing else. A key that does not stop the start must
        // therefore let it succeed with the other keys absent as well.
        EXPECT_EQ(testing_support::ConfigureFromInit(), !key.mistypedStopsStart);
    }
    // "parallel" belongs to the catalogue and not to init.json, and the lookup does not fold upper
    // case the way the scheme rule does.
    EXPECT_EQ(content_format::FindInitKey("parallel"), nullptr);
    EXPECT_EQ(content_format::FindInitKey("URL"), nullptr);
}

}  // namespace

namespace {

TEST(ContentFormat, TimesReadAsRfc3339AndWriteBackInUtc) {
    struct Case {
        const char* text;
        long long seconds;  // -1: refused
    };
    // An offset is taken off to reach UTC: 02:00 at +02:00 is midnight, and 23:30 at -00:30 is
    // midnight of the next day, its fraction dropped. Refused are a 29 February outside a leap
    // year, month 13, hour 24, a blank in place of the T, a missing zone, a point without digits
    // and a trailing blank.
    for (const Case& c :
         {Case{"1970-01-01T00:00:00Z", 0}, Case{"2026-01-31T00:00:00Z", 1769817600},
          Case{"2026-01-31t00:00:00z", 1769817600}, Case{"2026-01-31T02:00:00+02:00", 1769817600},
          Case{"2026-01-30T23:30:00.125-00:30", 1769817600}, Case{"2024-02-29T12:00:00Z", 1709208000},
          Case{"2023-02-29T12:00:00Z", -1}, Case{"2026-13-01T00:00:00Z", -1},
          Case{"2026-01-31 00:00:00Z", -1}, Case{"2026-01-31T00:00:00", -1}, Case{"2026-01-31T24:00:00Z", -1},
          Case{"2026-01-31T00:00:00.Z", -1}, Case{"2026-01-31T00:00:00Z ", -1}, Case{"", -1}}) {
        long long seconds = -1;
        const bool ok = content_format::ParseTime(c.text, &seconds);
        // The epoch itself is 0 and must be accepted, so refusal is marked by a negative number.
        // An accepted time before 1970 could not be expressed in this table.
        EXPECT_EQ(ok, c.seconds >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
            long long back = -1;
            // Writing and reading again must give the same second, whatever offset or letter case
            // the first text had.
            EXPECT_TRUE(content_format::ParseTime(content_format::FormatTime(seconds), &back));
            EXPECT_EQ(back, seconds) << content_format::FormatTime(seconds);
        }
    }
    // Pins the exact form, since the round trip above would pass with any text ParseTime()
    // accepts.
    EXPECT_EQ(content_format::FormatTime(1769817600), "2026-01-31T00:00:00Z");
}

TEST(ContentFormat, SignedMembersReadBackAsWrittenAndFaultsAreNamed) {
    const content_format::Stamp stamp{7, "2026-01-31T00:00:00Z"};
    const std::string table =
        content_format::WriteFilesTable("ui", {{"a.png", 4, std::string(64, 'a')}}, stamp);
    content_format::FilesTable t;
    ASSERT_TRUE(content_format::ReadFilesTable(table.data(), table.size(), &t, nullptr));
    EXPECT_EQ(t.dir, "ui");
    ASSERT_EQ(t.files.size(), 1u);
    EXPECT_EQ(t.files[0].size, 4u);
    EXPECT_EQ(t.fresh.serial, 7);
    // The stamp carries its expiry as text and the reader hands it out as seconds since 1970, the
    // same number the time test uses for this date.
    EXPECT_EQ(t.fresh.expiresAt, 1769817600);
    EXPECT_TRUE(t.fresh.fault.empty());

    // The one-letter digests come back as written: the reader does not check their length or
    // digits, so that has to happen elsewhere if it matters to a caller.
    const std::string d = content_format::WriteDescriptor("p.zip", "m", "s", 0, 0, 0, stamp, "c");
    content_format::Descriptor read;
    ASSERT_TRUE(content_format::ReadDescriptor(d.data(), d.size(), &read, nullptr, nullptr));
    EXPECT_EQ(read.catalogueSha256, "c");
    EXPECT_EQ(read.fresh.serial, 7);
    // Without a stamp nothing is written: an unsigned descriptor keeps its bytes.
    EXPECT_EQ(content_format::WriteDescriptor("p.zip", "m"),
              content_format::WriteDescriptor("p.zip", "m", "", 0, 0, 0, {}));

    // The two digests of the binding are different letters so that an exchange of the lists digest
    // and the files digest would be noticed below.
    const std::string c =
        content_format::WriteCatalogue("http://h/", {"ui"}, {{"ui"}}, 0, 0, {{"ui", 5, "l", "f"}}, stamp);
    content_format::Catalogue cat;
    ASSERT_TRUE(content_format::ReadCatalogue(c.data(), c.size(), &cat, nullptr, nullptr));
    ASSERT_TRUE(cat.hasDirs);
    const content_format::DirectoryBinding* b = content_format::FindBinding(cat, "ui");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->version, 5);
    EXPECT_EQ(b->listsSha256, "l");
    EXPECT_EQ(b->filesSha256, "f");

    struct Fault {
        const char* body;
        const char* fault;
    };
    // Each body breaks one rule, and the reason must match word for word. The last has a serial
    // and no expiry, which is no fault and leaves the text empty.
    for (const Fault& f :
         {Fault{R"({"serial": -1})", "\"serial\" is not a whole number of 0 or more"},
          Fault{R"({"serial": 1.5})", "\"serial\" is not a whole number of 0 or more"},
          Fault{R"({"serial": 1, "expires": "tomorrow"})", "\"expires\" is not an RFC 3339 time"},
          Fault{R"({"serial": 1, "expires": 5})", "\"expires\" is not an RFC 3339 time"},
          Fault{R"({"serial": 1})", ""}}) {
        EXPECT_EQ(content_format::ReadFreshness(f.body, strlen(f.body)).fault, f.fault) << f.body;
    }
    // In turn: a root that is no object, no "dir", no "files", an entry that is no object, and a
    // negative size. Each must be refused with a reason, whose wording is left open here.
    for (const char* bad : {R"([])", R"({"files": []})", R"({"dir": "ui"})", R"({"dir": "ui", "files": [1]})",
                            R"({"dir": "ui", "files": [{"name": "a", "size": -1, "sha256": "x"}]})"}) {
        std::string why;
        EXPECT_FALSE(content_format::ReadFilesTable(bad, strlen(bad), &t, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

}  // namespace
