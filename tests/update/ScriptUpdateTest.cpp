/*
 * Runs the script package update against a content server on loopback and checks four things after
 * each run: the returned result, the exact log lines, the request counts and the files on disk. A
 * test publishes a descriptor and a package with serve(), then calls update(), which fetches the
 * descriptor and compares its digest with that of the kept .lua.zip. A match unpacks the kept
 * package, while anything else leads to a download that must have the named digest. State carries
 * over between runs within a test, so the order of serve() and update() calls matters. The last
 * test hands descriptor bodies straight to the parser, with no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "platform/http/HttpClient.h"
#include "simulator/log/LogCapture.h"
#include "support/HttpTestServer.h"
#include "support/ScriptUpdateFixture.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/ExUtil.h"

namespace fs = std::filesystem;

namespace {

using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::HttpTls;
using testing_support::Md5Of;
using testing_support::TempDir;
using testing_support::ZipBuilder;

// A descriptor with a member of its own beside the two a device reads, which it must ignore.
std::string Descriptor(const std::string& zip, const std::string& md5) {
    // The values are joined in raw, with no JSON escaping, so a quote or backslash in zip or md5
    // would change the JSON itself. The extra "note" member holds an array, so the parser has to
    // skip a nested value and not just a string.
    return std::string("{\"") + content_format::kDescriptorZip + "\":\"" + zip + "\",\"" +
           content_format::kDescriptorMd5 + "\":\"" + md5 + "\",\"note\":[1,2]}";
}

// Lists what lies under root as relative paths, folders with a trailing slash, so a file "ex" and
// a folder "ex/" cannot pass for each other. A missing root gives an empty set rather than an
// exception from the iterator. The set is sorted, so the order in which the disk returns entries
// does not matter.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> out;
    if (!fs::exists(root))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out.insert(e.is_directory() ? rel + "/" : rel);
    }
    return out;
}

// Logged in two forms: followed by the descriptor's URL at the start of a run, and bare once a
// kept package has been found to compare.
const std::string kCompare = "Found local game.zip, compare md5.............";
const std::string kInsecure =
    "script package over plain http: downloaded scripts are not protected in transit";

// The codes as the cases below pin them: 1 when the descriptor could not be fetched or is empty, 2
// when it is not valid JSON, 3 when a member is missing or not a string, 5 when the digest is
// empty, 6 when the package could not be downloaded with the named digest.
std::string ErrorLine(int code) {
    return "Found local game.zip, compare md5 error............." + std::to_string(code);
}

// Holds two packages that differ in their entries as well as their contents, so a folder tree
// shows which one is installed and whether anything of the other was left.
class ScriptUpdate : public testing_support::ScriptUpdateFixture {
  protected:
    void SetUp() override {
        ScriptUpdateFixture::SetUp();
        first_ = ZipBuilder()
                     .folder("ex/")
                     .add("ex/main.lua", "print('first')")
                     .folder("ex/ui/")
                     .add("ex/ui/menu.lua", "return {}")
                     .build();
        // Has no ex/ui/ and adds readme.txt: after an upgrade from first_, a surviving
        // ex/ui/menu.lua would mean the old folder was written over instead of replaced.
        second_ =
            ZipBuilder().folder("ex/").add("ex/main.lua", "print('second')").add("readme.txt", "2").build();
    }

    std::string descriptorURL() const { return server_->url("/v1/lua.json"); }
    std::string localPackage() const { return writable_.read(".lua.zip"); }
    // Request counts add up over the whole test and are not reset by serve(), so the tests expect
    // running totals or compare with an earlier count.
    int descriptorRequests() const { return server_->requestCount("/v1/lua.json"); }
    int packageRequests() const { return server_->requestCount("/v1/game.zip"); }

    std::string first_, second_;
};

// Three runs that build on each other: a first install, an unchanged start, and an upgrade. Each
// block relies on the kept package the one before it left.
TEST_F(ScriptUpdate, InstallsReusesAndReplacesThePackage) {
    serve(Descriptor("game.zip", Md5Of(first_)), first_);
    const std::string s = scripts();
    {
        host::LogCapture capture;
        EXPECT_TRUE(update());
        // The whole log is compared in order, so an extra, missing or moved line fails the test.
        // The "write file:" lines follow the order of the entries in the package.
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                       kCompare + descriptorURL(),
                                       kInsecure,
                                       "write file:" + s + "ex/",
                                       "write file:" + s + "ex/main.lua",
                                       "write file:" + s + "ex/ui/",
                                       "write file:" + s + "ex/ui/menu.lua",
                                   }));
        EXPECT_EQ(localPackage(), first_);
        EXPECT_EQ(writable_.read(".lua/ex/main.lua"), "print('first')");
        EXPECT_EQ(packageRequests(), 1);
    }
    {
        // Unchanged: rebuilt from the local package, nothing downloaded.
        writable_.write(".lua/stray.lua", "stray");
        host::LogCapture capture;
        EXPECT_TRUE(update());
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                       kCompare + descriptorURL(),
                                       kInsecure,
                                       kCompare,
                                       "write file:" + s + "ex/",
                                       "write file:" + s + "ex/main.lua",
                                       "write file:" + s + "ex/ui/",
                                       "write file:" + s + "ex/ui/menu.lua",
                                       "local game.zip, same md5.",
                                   }));
        // The stray script is gone, so even an unchanged start rebuilds the folder from the
        // package. The descriptor is asked for on each run (2 by now), while the package count
        // stays at 1.
        EXPECT_EQ(Tree(s), (std::set<std::string>{"ex/", "ex/main.lua", "ex/ui/", "ex/ui/menu.lua"}));
        EXPECT_EQ(descriptorRequests(), 2);
        EXPECT_EQ(packageRequests(), 1);
    }
    {
        serve(Descriptor("game.zip", Md5Of(second_)), second_);
        host::LogCapture capture;
        EXPECT_TRUE(update());
        // The first digest in the "different md5" line is that of the kept package, the second the
        // one the descriptor names.
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                       kCompare + descriptorURL(),
                                       kInsecure,
                                       kCompare,
                                       "local game.zip, different md5.(" + Md5Of(first_) + " " +
                                           Md5Of(second_) + ") download....",
                                       "write file:" + s + "ex/",
                                       "write file:" + s + "ex/main.lua",
                                       "write file:" + s + "readme.txt",
                                   }));
        EXPECT_EQ(Tree(s), (std::set<std::string>{"ex/", "ex/main.lua", "readme.txt"}));
        EXPECT_EQ(localPackage(), second_);
        EXPECT_EQ(packageRequests(), 2);
    }
}

// A kept package of zero bytes is not compared at all: the update goes straight to the download,
// as on a first install, and then replaces the empty file.
TEST_F(ScriptUpdate, AnEmptyLocalPackageCountsAsNone) {
    writable_.write(".lua.zip", "");
    serve(Descriptor("game.zip", Md5Of(first_)), first_);
    host::LogCapture capture;
    EXPECT_TRUE(update());
    // This relies on contains() matching a whole line, since a run also logs the same text with
    // the descriptor's URL after it.
    EXPECT_FALSE(capture.contains(kCompare));
    for (const std::string& line : capture.texts())
        EXPECT_NE(line.rfind("local game.zip, different md5.", 0), 0u) << line;
    EXPECT_EQ(localPackage(), first_);
}

// The digest comparison is case-sensitive, both for the kept package and for the download. The
// bytes served are the right ones, yet the kept package counts as different, the fresh download is
// refused with code 6, and the installed scripts stay.
TEST_F(ScriptUpdate, AnUpperCaseDigestNeverMatches) {
    std::string upper = Md5Of(first_);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    serve(Descriptor("game.zip", Md5Of(first_)), first_);
    ASSERT_TRUE(update());
    serve(Descriptor("game.zip", upper), first_);
    for (int run = 1; run <= 2; ++run) {
        host::LogCapture capture;
        EXPECT_FALSE(update());
        EXPECT_EQ(capture.texts(),
                  (std::vector<std::string>{
                      kCompare + descriptorURL(),
                      kInsecure,
                      kCompare,
                      "local game.zip, different md5.(" + Md5Of(first_) + " " + upper + ") download....",
                      ErrorLine(6),
                  }));
        // One download came from the install above, so the total is 2 after the first run and 3
        // after the second.
        EXPECT_EQ(packageRequests(), 1 + run) << "downloaded on every run";
        EXPECT_EQ(localPackage(), first_);
        EXPECT_EQ(writable_.read(".lua/ex/main.lua"), "print('first')");
    }
}

// The first package is installed once, before the loop. No case may change it, so every case
// starts from the same state without a new install, and a case that did damage would also show up
// in the ones after it.
TEST_F(ScriptUpdate, EveryFailureIsLoggedAndLeavesTheInstalledScriptsAlone) {
    serve(Descriptor("game.zip", Md5Of(first_)), first_);
    ASSERT_TRUE(update());
    const std::set<std::string> installed{"ex/", "ex/main.lua", "ex/ui/", "ex/ui/menu.lua"};

    std::string hugeName(200000, 'z');
    struct Case {
        const char* what;
        std::string descriptor;  // served as the descriptor's file
        HttpFault descriptorFault;
        // The fault beside each flag is only handed to the server when the flag is true; otherwise
        // it is a filler, such as `none`.
        bool useDescriptorFault;
        std::string package;  // served as "other.zip"
        HttpFault packageFault;
        bool usePackageFault;
        int code;
    };
    const std::string other = second_;
    const HttpFault none;
    Case cases[] = {
        {"descriptor missing", "", HttpFault::NotFound(), true, "", none, false, 1},
        {"descriptor empty", "", HttpFault::EmptyOk(), true, "", none, false, 1},
        {"descriptor cut off", Descriptor("other.zip", Md5Of(other)), HttpFault::DropMidBody(10), true, "",
         none, false, 1},
        {"error page with status 200", "<html><body>502 Bad Gateway</body></html>", none, false, "", none,
         false, 2},
        {"truncated JSON", "{\"zip\":\"other.zip\",\"md5\":\"", none, false, "", none, false, 2},
        {"empty object", "{}", none, false, "", none, false, 3},
        {"array", "[\"other.zip\",\"" + Md5Of(other) + "\"]", none, false, "", none, false, 3},
        {"string", "\"other.zip\"", none, false, "", none, false, 3},
        {"zip not a string", "{\"zip\":1,\"md5\":\"" + Md5Of(other) + "\"}", none, false, "", none, false, 3},
        {"md5 missing", "{\"zip\":\"other.zip\"}", none, false, "", none, false, 3},
        {"md5 null", "{\"zip\":\"other.zip\",\"md5\":null}", none, false, "", none, false, 3},
        {"md5 empty", Descriptor("other.zip", ""), none, false, "", none, false, 5},
        {"package missing", Descriptor("other.zip", Md5Of(other)), none, false, "", none, false, 6},
        {"package empty", Descriptor("other.zip", Md5Of(other)), none, false, "", HttpFault::EmptyOk(), true,
         6},
        {"package 404 page", Descriptor("other.zip", Md5Of(other)), none, false, "",
         HttpFault::NotFound("<html>404</html>"), true, 6},
        {"package cut off", Descriptor("other.zip", Md5Of(other)), none, false, other,
         HttpFault::DropMidBody(other.size() / 2), true, 6},
        {"package digest differs", Descriptor("other.zip", Md5Of(other)), none, false, other + "x", none,
         false, 6},
        {"huge zip name", Descriptor(hugeName, Md5Of(other)), none, false, "", none, false, 6},
        {"huge md5", Descriptor("other.zip", std::string(300000, 'a')), none, false, other, none, false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults and other.zip would carry over from the previous case, and a package left there
        // could turn a failure that is expected into a success.
        server_->clearFaults();
        fs::remove(served_.path() + "v1/other.zip");
        serve(c.descriptor, c.package, "other.zip");
        if (c.useDescriptorFault)
            server_->setFault("/v1/lua.json", c.descriptorFault);
        if (c.usePackageFault)
            server_->setFault("/v1/other.zip", c.packageFault);
        host::LogCapture capture;
        EXPECT_FALSE(update());
        auto texts = capture.texts();
        // A failed request adds its reason line after the error line.
        if (!texts.empty() && texts.back().rfind("request http://", 0) == 0)
            texts.pop_back();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), ErrorLine(c.code));
        // The error line must appear exactly once, so a failure is not reported again by a caller
        // further up.
        EXPECT_EQ(capture.count(ErrorLine(c.code)), 1u);
        EXPECT_EQ(localPackage(), first_);
        EXPECT_EQ(Tree(scripts()), installed);
    }
}

// Each package here arrives intact and matches its digest, so the download passes and the failure
// can only come from unpacking. The kept package must stay the old one too: it is replaced only by
// a package that unpacked.
TEST_F(ScriptUpdate, PackagesThatCannotBeUnpackedFail) {
    serve(Descriptor("game.zip", Md5Of(first_)), first_);
    ASSERT_TRUE(update());
    const std::set<std::string> installed{"ex/", "ex/main.lua", "ex/ui/", "ex/ui/menu.lua"};

    // A zip without a comment ends in a 22-byte end record, so cutting 30 bytes removes that
    // record and the last 8 bytes of the central directory. The entries' own data in front of it
    // stays whole.
    std::string truncated = first_.substr(0, first_.size() - 30);
    struct Case {
        const char* what;
        std::string package;
    } cases[] = {
        {"not a zip", "<html>this is no archive</html>"},
        {"truncated zip", truncated},
        {"no folder entries", ZipBuilder().add("ex/main.lua", "m").add("ex/ui/menu.lua", "u").build()},
        {"entry leading outside",
         ZipBuilder().folder("ex/").add("ex/main.lua", "m").add("ex/../../../escaped.lua", "evil").build()},
        {"absolute entry", ZipBuilder().add("/escaped.lua", "evil").build()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Put the good package back first, so every case starts from an installed folder.
        serve(Descriptor("game.zip", Md5Of(first_)), first_);
        ASSERT_TRUE(update());
        // The digest is taken from the bad package itself; with any other, the run would stop at
        // the digest check with code 6 and unpack nothing.
        serve(Descriptor("bad.zip", Md5Of(c.package)), c.package, "bad.zip");
        host::LogCapture capture;
        EXPECT_FALSE(update());
        for (int code : {1, 2, 3, 5, 6})
            EXPECT_FALSE(capture.contains(ErrorLine(code))) << "an unpacking failure has no code";
        // The staged install leaves the working scripts and their package exactly as they were.
        EXPECT_EQ(Tree(scripts()), installed);
        EXPECT_EQ(Tree(writable_.path()).count("escaped.lua"), 0u);
        EXPECT_FALSE(fs::exists("/escaped.lua"));
        // The staging folder must be gone after a failure as well, not just after a successful
        // install.
        EXPECT_FALSE(fs::exists(writable_.path() + ".lua.stage"));
        EXPECT_EQ(localPackage(), first_);
        // Not kept, so the next run asks for it again and fails the same way.
        int before = server_->requestCount("/v1/bad.zip");
        EXPECT_FALSE(update());
        EXPECT_EQ(server_->requestCount("/v1/bad.zip"), before + 1);
        EXPECT_EQ(Tree(scripts()), installed);
    }
}

// The files are published before the server stops, so the refused connection is the only cause of
// failure. The error line comes first and the reason line after it.
TEST_F(ScriptUpdate, AServerThatIsDownGivesCodeOne) {
    serve(Descriptor("game.zip", Md5Of(first_)), first_);
    server_->stop();
    host::LogCapture capture;
    EXPECT_FALSE(update());
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{kCompare + descriptorURL(), kInsecure, ErrorLine(1),
                                        "request " + descriptorURL() + " failed: connection refused"}));
}

TEST_F(ScriptUpdate, WorksOverHttpsAgainstAVerifiedServerOnly) {
    TempDir certs;
    TestCertFiles trusted = MakeTestCert(certs.path(), "trusted", "127.0.0.1");
    TestCertFiles stranger = MakeTestCert(certs.path(), "stranger", "127.0.0.1");
    ASSERT_FALSE(trusted.caFile.empty());
    ASSERT_FALSE(stranger.caFile.empty());
    // Serves the same folder as the plain server, so serve() publishes to both; configure() below
    // then points the update at this one.
    HttpTestServer tls(served_.path(), HttpTls{trusted.certFile, trusted.keyFile});
    // A connection kept open from the first update could be reused without a new handshake, and
    // the changed CA file would then go untested.
    tls.setKeepAlive(false);
    ASSERT_TRUE(tls.start());
    configure(tls.url());
    serve(Descriptor("game.zip", Md5Of(first_)), first_);
    const std::string s = scripts();

    host::HttpClient::Get().setCaFile(trusted.caFile);
    {
        host::LogCapture capture;
        EXPECT_TRUE(update());
        // The same log as a first install over http, but without the warning about plain http.
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                       kCompare + tls.url("/v1/lua.json"),
                                       "write file:" + s + "ex/",
                                       "write file:" + s + "ex/main.lua",
                                       "write file:" + s + "ex/ui/",
                                       "write file:" + s + "ex/ui/menu.lua",
                                   }));
    }
    // A server whose certificate the client cannot verify is never asked.
    host::HttpClient::Get().setCaFile(stranger.caFile);
    serve(Descriptor("game.zip", Md5Of(second_)), second_);
    {
        host::LogCapture capture;
        EXPECT_FALSE(update());
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{kCompare + tls.url("/v1/lua.json"), ErrorLine(1),
                                                             "request " + tls.url("/v1/lua.json") +
                                                                 " failed: TLS verification failed"}));
        // The count stays at the one request of the first update: the handshake fails before any
        // HTTP request is sent. A failed verification gives code 1, like any other descriptor that
        // cannot be fetched.
        EXPECT_EQ(tls.requestCount("/v1/lua.json"), 1);
        EXPECT_EQ(localPackage(), first_);
    }
    // The client is shared by whatever runs later in this process, so the stranger's CA file must
    // not stay set. The checks since the first setCaFile() are EXPECTs, which let the test go on
    // to this line when they fail; an ASSERT would return before it.
    host::HttpClient::Get().setCaFile("");
}

TEST(ScriptDescriptor, ParsesTheTwoMembers) {
    struct Case {
        std::string body;
        int code;
        const char* zip;
        const char* md5;
    } cases[] = {
        {R"({"zip":"g.zip","md5":"abc"})", 0, "g.zip", "abc"},
        {R"({"md5":"abc","zip":"sub/g 1.zip","x":{}})", 0, "sub/g 1.zip", "abc"},
        {R"({"zip":"a\u0000b","md5":"c\u0000d"})", 0, "a", "c"},
        {"", 1, "", ""},
        {"not json", 2, "", ""},
        {"{\"zip\":\"g.zip\",\"md5\":\"abc\"} trailing", 2, "", ""},
        {"null", 3, "", ""},
        {R"({"zip":"g.zip","md5":5})", 3, "", ""},
        {R"({"zip":"g.zip","md5":""})", 5, "g.zip", ""},
        {R"({"zip":"","md5":"abc"})", 0, "", "abc"},
    };
    for (const Case& c : cases) {
        auto d = ExLuaSource::ParseDescriptor(c.body.data(), c.body.size());
        EXPECT_EQ(d.code, c.code) << c.body;
        // Only codes 0 and 5 come with both members read, so the values are compared for those
        // alone; the empty strings in the other rows are fillers.
        if (c.code == 0 || c.code == 5) {
            EXPECT_EQ(d.zip, c.zip) << c.body;
            EXPECT_EQ(d.md5, c.md5) << c.body;
        }
    }
    // The length decides, not the pointer: no body at all and "{}" with length 0 both count as
    // empty and give code 1, where a "{}" that was really read gives 3.
    EXPECT_EQ(ExLuaSource::ParseDescriptor(nullptr, 0).code, 1);
    EXPECT_EQ(ExLuaSource::ParseDescriptor("{}", 0).code, 1);
}

}  // namespace
