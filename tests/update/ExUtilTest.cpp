/*
 * Exercises ExUtil's downloads, digests, requests and unzip against temporary folders, archives
 * built in memory and a local HTTP server. Requests and downloads answer through callbacks, so
 * those tests pump frames until the results are in and only then compare them. The unzip tests
 * share a fixture that unpacks into a subfolder of its own root, then compare the resulting tree
 * and the captured log with what the archive should give. Mind the results: unzip returns true
 * when it failed, while FileDigests and CheckDeclaredSizes return true when they succeeded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/zip/ZipReader.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "update/ExUtil.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace {

using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::TempDir;
using testing_support::ZipBuilder;

// Every path below `root`, relative to it, folders with a trailing "/".
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> out;
    // The iterator throws when the root does not exist, so a comparison with an empty set also
    // shows that the folder itself is there.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out.insert(e.is_directory() ? rel + "/" : rel);
    }
    return out;
}

// Bodies a killed process left beside two files of one folder: a download removes those of its
// own file only, and the next download into the folder, found by the same listing, removes the
// other's; what the downloads bring arrives whole.
TEST(ExUtilDownload, RemovesTheBodiesAKilledProcessLeftBesideItsOwnFile) {
    TempDir served;
    served.write("a.png", "first");
    served.write("b.png", "second");
    HttpTestServer server(served.path());
    ASSERT_TRUE(server.start());
    TempDir local;
    const std::string partialA = local.path() + "a.png.exshell-part";
    const std::string partialB = local.path() + "b.png.exshell-part";
    // A leftover is tied to its download by its name: the partial path followed by ".body-" and a
    // number. The file c.png has no such name and has to survive both downloads.
    const std::string leftA = local.write("a.png.exshell-part.body-7", "part of a");
    const std::string leftB = local.write("b.png.exshell-part.body-9", "part of b");
    const std::string other = local.write("c.png", "not a body");
    std::vector<std::string> got;
    // The file is read inside the callback because it is gone afterwards: the tree at the end of
    // the test holds neither partial file. A size of zero is recorded as an empty string without
    // reading anything.
    auto keep = [&got](const std::string& path, size_t size) {
        got.push_back(size > 0 ? host::Files::Get().readText(path) : "");
    };
    ExUtil::Get()->downloadToFile(server.url("/a.png"), partialA, keep);
    // Checked before any frame is pumped, so the removal has to happen within the downloadToFile
    // call and not when the response arrives.
    EXPECT_FALSE(fs::exists(leftA));
    EXPECT_TRUE(fs::exists(leftB));
    EXPECT_TRUE(testing_support::PumpUntil([&got] { return got.size() == 1; }, 20));
    ExUtil::Get()->downloadToFile(server.url("/b.png"), partialB, keep);
    EXPECT_FALSE(fs::exists(leftB));
    EXPECT_TRUE(testing_support::PumpUntil([&got] { return got.size() == 2; }, 20));
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(Tree(local.path()), (std::set<std::string>{"c.png"}));
    EXPECT_EQ(host::Files::Get().readText(other), "not a body");
}

TEST(ExUtilFileMD5, DigestsWholeFilesAndGivesNothingForMissingOrEmptyOnes) {
    TempDir dir;
    // Lets the relative path "sub/digest.txt" below resolve into this folder; the other paths that
    // name something are absolute.
    host::Files::Get().setPackageRoot(dir.path());
    dir.write("empty.bin", "");
    dir.write("abc.txt", "abc");
    dir.write("sub/digest.txt", "message digest");
    struct Case {
        std::string path;
        const char* digest;
    } cases[] = {
        {dir.path() + "missing.bin", ""},
        {dir.path() + "empty.bin", ""},
        {dir.path() + "sub", ""},  // a folder is no file
        {dir.path() + "abc.txt", "900150983cd24fb0d6963f7d28e17f72"},
        {"sub/digest.txt", "f96b697d7cb7938d525a2f31aaf161d0"},  // through the search paths
        {"", ""},
    };
    host::LogCapture capture;
    for (const Case& c : cases)
        EXPECT_EQ(ExUtil::Get()->getFileMD5(c.path), c.digest) << c.path;
    // A missing, empty or unsuitable path is an ordinary answer here, given as an empty digest
    // without a line in the log.
    EXPECT_TRUE(capture.lines().empty());
}

// Files larger than one read piece, cut at the piece boundaries and beside them, give the digests
// of the whole bytes; the SHA-256 fed in pieces agrees with the one-shot one at every split.
TEST(ExUtilFileMD5, DigestsLargeFilesPieceByPiece) {
    TempDir dir;
    // Three whole pieces of 256 KiB and one byte more, 786433 bytes, so the longest file ends in a
    // piece of a single byte. The multiplier makes each byte differ by 32 from the one at the same
    // place in the piece before; a piece read twice, skipped or swapped therefore changes the
    // digest.
    std::string bytes(3 * 256 * 1024 + 1, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (size_t size :
         {size_t(1), size_t(256 * 1024 - 1), size_t(256 * 1024), size_t(256 * 1024 + 1), bytes.size()}) {
        const std::string path = dir.write("p" + std::to_string(size) + ".zip", bytes.substr(0, size));
        // Both outputs start with a wrong value, so a digest that was never assigned cannot pass
        // for a result.
        std::string md5 = "stale";
        std::string sha256 = "stale";
        ASSERT_TRUE(ExUtil::FileDigests(path, &md5, &sha256)) << size;
        EXPECT_EQ(md5, Kiv::MD5Util::Encode(bytes.data(), size)) << size;
        EXPECT_EQ(sha256, content_signature::Sha256Hex(bytes.data(), size)) << size;
        EXPECT_EQ(ExUtil::Get()->getFileMD5(path), md5) << size;
    }
    // These 73 bytes are longer than one 64-byte SHA-256 block, so the splits fall before, on and
    // after the block's edge. The splits at 0 and 73 also feed one update of no bytes, which must
    // not change the digest.
    const std::string small = "abcdefghijklmnopqrstuvwxyz0123456789-0123456789abcdefghijklmnopqrstuvwxyz";
    for (size_t split = 0; split <= small.size(); ++split) {
        content_signature::Sha256 pieces;
        pieces.update(small.data(), split);
        pieces.update(small.data() + split, small.size() - split);
        EXPECT_EQ(pieces.finishHex(), content_signature::Sha256Hex(small.data(), small.size())) << split;
    }
    // The comparisons above would hold if the piecewise and one-shot forms shared the same
    // mistake, so a published digest anchors them.
    content_signature::Sha256 abc;
    abc.update("abc", 3);
    EXPECT_EQ(abc.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    dir.write("empty.zip", "");
    // The last path is the folder itself. On failure both outputs must be cleared, not left at
    // their old value, so a caller that ignores the result does not go on with a stale digest.
    for (const std::string& path : {dir.path() + "missing.zip", dir.path() + "empty.zip", dir.path()}) {
        std::string md5 = "stale";
        std::string sha256 = "stale";
        EXPECT_FALSE(ExUtil::FileDigests(path, &md5, &sha256)) << path;
        EXPECT_EQ(md5, "") << path;
        EXPECT_EQ(sha256, "") << path;
    }
}

TEST(ExUtilRequest, HandsTheBodyOverOnceOnTheMainThread) {
    TempDir served;
    // The pattern starts with a zero byte and repeats it every 256 bytes, so a body handled as a C
    // string would arrive empty instead of 300000 bytes long.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131);
    served.write("big.bin", big);
    served.write("small.txt", "hello");
    HttpTestServer server(served.path());
    server.setKeepAlive(false);
    ASSERT_TRUE(server.start());
    server.setFault("/empty", HttpFault::EmptyOk());
    server.setFault("/gone", HttpFault::NotFound("<html>gone</html>"));
    // Started only to obtain a URL and stopped before the requests go out, so that connecting to
    // it fails.
    HttpTestServer down(served.path());
    ASSERT_TRUE(down.start());
    std::string refused = down.url("/small.txt");
    down.stop();

    // The last three cases all expect an empty body: an empty success, a not-found reply whose
    // HTML must not pass for content, and a server that is no longer there. The callback still has
    // to come for each of them.
    struct Case {
        std::string url;
        std::string body;
    } cases[] = {
        {server.url("/big.bin"), big},
        {server.url("/small.txt"), "hello"},
        {server.url("/empty"), ""},
        {server.url("/gone"), ""},
        {refused, ""},
    };
    struct Seen {
        int calls = 0;
        std::string body;
        bool onMain = true;
    };
    // Given its full size before the first request, since the callbacks hold a reference to it and
    // write by index. Each request has its own slot, so the order in which the responses arrive
    // does not matter.
    std::vector<Seen> seen(std::size(cases));
    const auto mainThread = std::this_thread::get_id();
    for (size_t i = 0; i < std::size(cases); ++i) {
        ExUtil::Get()->requestURL(cases[i].url, [&seen, i, mainThread](const char* data, size_t size) {
            Seen& s = seen[i];
            ++s.calls;
            s.onMain = std::this_thread::get_id() == mainThread;
            if (size > 0)
                s.body.assign(data, size);
        });
    }
    EXPECT_TRUE(testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 20));
    // The extra frames give a repeated callback the chance to show up before the calls are
    // counted.
    host::StepFrames(2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(seen[i].calls, 1) << cases[i].url;
        EXPECT_TRUE(seen[i].onMain) << cases[i].url;
        EXPECT_EQ(seen[i].body, cases[i].body) << cases[i].url;
    }
}

// A true result from Unzip means that the unpacking failed, so the tests below expect false for a
// good archive.
class ExUtilUnzip : public ::testing::Test {
  protected:
    // Unpacks into root/target/ and returns unzip's result.
    bool Unzip(const std::string& bytes) {
        auto archive = host::ZipReader::OpenFromBuffer(bytes.data(), bytes.size());
        return ExUtil::Get()->unzip(archive.get(), target());
    }
    // The trailing slash matters: the expected log lines and paths are formed by appending entry
    // names directly to this string. Being one level below the root, the target also leaves room
    // for an entry that climbs out with ".." to land where a listing of the root shows it.
    std::string target() const { return root_.path() + "target/"; }
    TempDir root_;
};

TEST_F(ExUtilUnzip, UnpacksFoldersAndFilesAndLogsEachOne) {
    // Files of an earlier unpacking, which the new archive does not contain; the tree below has
    // neither, so the target is emptied first.
    root_.write("target/old.lua", "old");
    root_.write("target/oldsub/x.lua", "old");
    std::string bytes = ZipBuilder()
                            .folder("ex/")
                            .add("ex/main.lua", "print(1)")
                            .add("ex/stored.lua", "stored", false)
                            .add("ex/empty.lua", "")
                            .folder("ex/lonely/")
                            .add("top.lua", "top")
                            .folder("..a/")
                            .add("..a/b..", "dots inside a name")
                            .build();
    host::LogCapture capture;
    EXPECT_FALSE(Unzip(bytes));
    // The entry ex/empty.lua is missing from the tree and from the log: an entry without content
    // is passed over and does not count as a failure. The names with dots show that only a whole
    // ".." component is refused, not dots within a name.
    EXPECT_EQ(Tree(target()), (std::set<std::string>{"ex/", "ex/main.lua", "ex/stored.lua", "ex/lonely/",
                                                     "top.lua", "..a/", "..a/b.."}));
    EXPECT_EQ(root_.read("target/ex/main.lua"), "print(1)");
    EXPECT_EQ(root_.read("target/ex/stored.lua"), "stored");
    EXPECT_EQ(root_.read("target/..a/b.."), "dots inside a name");
    const std::string t = target();
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "write file:" + t + "ex/",
                                   "write file:" + t + "ex/main.lua",
                                   "write file:" + t + "ex/stored.lua",
                                   "write file:" + t + "ex/lonely/",
                                   "write file:" + t + "top.lua",
                                   "write file:" + t + "..a/",
                                   "write file:" + t + "..a/b..",
                               }));
}

TEST_F(ExUtilUnzip, NamesLeadingOutsideStopTheUnpacking) {
    // Some of these would resolve to a place inside the target, such as "ex/../x.lua", which comes
    // out as x.lua. They stop the unpacking all the same, because a ".." component is refused
    // wherever it stands, and so is a leading slash.
    const char* names[] = {"../evil.lua", "..",          "ex/../../evil.lua",
                           "ex/..",       "ex/../x.lua", "/evil.lua",
                           "/tmp/x.lua",  "ex/../",      "../"};
    for (const char* name : names) {
        fs::remove_all(root_.path());
        fs::create_directories(root_.path());
        // The bad name sits between two good entries, so the tree shows both that earlier files
        // stay and that z.lua is never reached.
        std::string bytes =
            ZipBuilder().folder("ex/").add("ex/a.lua", "a").add(name, "evil").add("z.lua", "z").build();
        host::LogCapture capture;
        EXPECT_TRUE(Unzip(bytes)) << name;
        EXPECT_EQ(capture.texts().back(),
                  "unzip stopped: entry " + std::string(name) + " leads outside " + target())
            << name;
        // What came before stays; nothing after the name, nothing outside the target.
        EXPECT_EQ(Tree(root_.path()), (std::set<std::string>{"target/", "target/ex/", "target/ex/a.lua"}))
            << name;
        EXPECT_FALSE(fs::exists("/evil.lua"));
    }
}

TEST_F(ExUtilUnzip, FailuresReportTrue) {
    std::string corrupt = ZipBuilder().add("a.lua", "0123456789abcdefghijklmnopqrstuvwxyz", false).build();
    // Offset 38 is the 30 fixed bytes of the local header, the 5 of the name "a.lua" and 3 into
    // the data. The entry is stored uncompressed, so the flip turns the content's "3" into "s" and
    // only the checksum can tell.
    corrupt[30 + 5 + 3] ^= 0x40;
    const std::string t = target();
    struct Case {
        const char* what;
        std::string bytes;
        std::set<std::string> tree;
        std::string why;  // the last line logged: why the folder does not hold the package
    } cases[] = {
        // Writing creates no folders: a file whose folder entry is missing cannot be written.
        {"file without its folder entry",
         ZipBuilder().add("top.lua", "t").add("ex/main.lua", "m").build(),
         {"top.lua"},
         "unzip stopped: cannot write " + t + "ex/main.lua"},
        {"folder entry after its file",
         ZipBuilder().add("ex/main.lua", "m").folder("ex/").build(),
         {},
         "unzip stopped: cannot write " + t + "ex/main.lua"},
        {"file over a folder",
         ZipBuilder().folder("ex/").add("ex", "x").build(),
         {"ex/"},
         "unzip stopped: cannot write " + t + "ex"},
        // The zip reader says why in the engine's log.
        {"corrupt entry", corrupt, {}, ""},
        // The walk ends at an empty name; the entries behind it would be missing.
        {"entry without a name",
         ZipBuilder().add("a.lua", "a").add("", "x").add("b.lua", "b").build(),
         {"a.lua"},
         "unzip stopped: entry 2 of 3 has no name"},
    };
    for (const Case& c : cases) {
        // Each case starts without the target, and listing it afterwards needs it to exist, so
        // unzip has to create the folder even when it then fails on the first entry.
        fs::remove_all(target());
        host::LogCapture capture;
        EXPECT_TRUE(Unzip(c.bytes)) << c.what;
        EXPECT_EQ(Tree(target()), c.tree) << c.what;
        auto texts = capture.texts();
        EXPECT_EQ(texts.empty() ? "" : texts.back(), c.why) << c.what;
    }
}

// The archive has to be judged before the target is emptied; in the other order, a bad download
// would wipe the installed files. Both a null archive and bytes that are no zip are tried.
TEST_F(ExUtilUnzip, AnArchiveThatCannotBeOpenedLeavesTheFolderAlone) {
    root_.write("target/ex/main.lua", "kept");
    EXPECT_TRUE(ExUtil::Get()->unzip(nullptr, target()));
    EXPECT_TRUE(Unzip("<html>not a zip</html>"));
    EXPECT_EQ(root_.read("target/ex/main.lua"), "kept");
}

TEST_F(ExUtilUnzip, AnEmptyArchiveEmptiesTheFolder) {
    root_.write("target/old.lua", "old");
    // The smallest valid zip: an end-of-central-directory record of 22 bytes, its 4-byte signature
    // and 18 zeros, which declare no entries and no comment. Unlike an archive that cannot be
    // opened, it counts as a success and clears the old files.
    std::string bytes("PK\x05\x06", 4);
    bytes.append(18, '\0');
    EXPECT_FALSE(Unzip(bytes));
    EXPECT_TRUE(fs::is_directory(target()));
    EXPECT_TRUE(Tree(target()).empty());
}

namespace bounds_test {

// `bytes` with the uncompressed size of its only entry set to `size` in both of its headers.
std::string WithDeclaredSize(std::string bytes, uint32_t size) {
    // The size field lies 22 bytes into the local header and 24 into the central directory's. Both
    // must agree, or the outcome would depend on which one the reader trusts. The first match of
    // each signature is patched, hence the limit to one entry.
    auto patch = [&](const char* signature, size_t offset) {
        const size_t at = bytes.find(std::string(signature, 4));
        // ASSERT_NE returns without a value, which is allowed in this lambda but not in the
        // function around it, so a missing signature ends only this patch.
        ASSERT_NE(at, std::string::npos);
        // Zip fields are little-endian: a size of 4 is written as the bytes 4, 0, 0, 0.
        for (int i = 0; i < 4; ++i)
            bytes[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    patch("PK\x03\x04", 22);
    patch("PK\x01\x02", 24);
    return bytes;
}

}  // namespace bounds_test

// Each entry is counted as it unpacks, whatever the archive declares: past its declared size or
// past the ratio beyond the floor it stops the unzip, on both the plain and the staged path, and
// leaves no part of it behind. Small entries that compress well are not bombs.
TEST_F(ExUtilUnzip, AnEntryPastItsBoundsStopsTheUnpacking) {
    const std::string t = target();
    // At 1:200, 8 MiB of output needs at least 41944 packed bytes, and a run of zeros deflates to
    // far fewer. The 64 KiB entry below compresses well too but stays under the floor, so the
    // ratio is not held against it.
    const std::string zeros(8u << 20, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        std::string why;  // "" when it unpacks
    } cases[] = {
        {"bomb", ZipBuilder().add("a.lua", "a").add("pad.bin", zeros).build(),
         "unzip stopped: entry " + t + "pad.bin passes a compression ratio of 1:200"},
        {"size understated",
         bounds_test::WithDeclaredSize(ZipBuilder().add("pad.bin", "0123456789", false).build(), 4),
         "unzip stopped: entry " + t + "pad.bin unpacks past its declared 4 bytes"},
        {"small and compressible",
         ZipBuilder().add("a.lua", "a").add("pad.bin", std::string(64 << 10, '\0')).build(), ""},
    };
    for (const Case& c : cases) {
        for (const bool staged : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (staged ? " staged" : ""));
            fs::remove_all(target());
            host::LogCapture capture;
            auto archive = host::ZipReader::OpenFromBuffer(c.bytes.data(), c.bytes.size());
            // All three archives must open, so that a failure below comes from the unpacking
            // itself.
            ASSERT_TRUE(archive);
            // The staged form is given the same path twice, so one set of expected messages and
            // files serves both forms.
            const bool failed =
                staged ? ExUtil::Get()->unzip(archive.get(), t, t) : ExUtil::Get()->unzip(archive.get(), t);
            EXPECT_EQ(failed, !c.why.empty());
            if (!c.why.empty()) {
                EXPECT_EQ(capture.texts().back(), c.why);
                // Part of the entry may already have been written when the bound is passed, so the
                // unfinished file has to be removed.
                EXPECT_FALSE(fs::exists(t + "pad.bin"));
            } else {
                EXPECT_EQ(fs::file_size(t + "pad.bin"), 64u << 10);
            }
        }
    }
}

// The sizes an archive declares are checked before anything is unpacked: the total against the
// limit given (else the ceiling), each entry's ratio past the floor.
TEST(ExUtilDeclaredSizes, TotalAndRatioAreCheckedBeforeUnpacking) {
    // The two entries declare 1000 and 1 bytes. A limit of 1001 is met exactly and passes; with
    // 1000 the first entry still fits and the second goes past, so the message names b.lua. A
    // limit of 0 stands for the built-in ceiling.
    const std::string plain = ZipBuilder().add("a.lua", std::string(1000, 'a')).add("b.lua", "b").build();
    const std::string bomb = ZipBuilder().add("pad.bin", std::string(8u << 20, '\0')).build();
    struct Case {
        const std::string* bytes;
        unsigned long long limit;
        std::string why;
    } cases[] = {
        {&plain, 0, ""},
        {&plain, 1001, ""},
        {&plain, 1000, "entry b.lua takes the unpacked size past 1000 bytes"},
        {&bomb, 0, "entry pad.bin declares a compression ratio past 1:200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        auto archive = host::ZipReader::OpenFromBuffer(c.bytes->data(), c.bytes->size());
        ASSERT_TRUE(archive);
        std::string why;
        // True means the sizes are acceptable, the reverse of unzip's result, and the reason then
        // stays empty.
        EXPECT_EQ(ExUtil::CheckDeclaredSizes(archive.get(), c.limit, &why), c.why.empty());
        EXPECT_EQ(why, c.why);
    }
}

}  // namespace
