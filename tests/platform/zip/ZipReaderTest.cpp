/*
 * Exercises the zip reader on archives that ZipBuilder makes in memory, some of them then cut or
 * altered byte by byte. The parameterised cases go through the fixture's open(), which hands the
 * bytes to the reader either directly or by way of a temporary file. A reader is walked with
 * firstName and then nextName until an empty name comes back, and readCurrent acts on the entry
 * the walk stands on. Failures appear as a null reader or a false read, and several tests also
 * count the log lines these leave under "engine".
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/zip/ZipReader.h"
#include "simulator/log/LogCapture.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "support/hooks/TestHooks.h"

namespace {

using host::ZipReader;
using testing_support::ZipBuilder;

// Every case runs on a reader of the bytes in memory and on one of the same bytes in a file.
class ZipReaderOf : public ::testing::TestWithParam<bool> {
  protected:
    // The bytes stay the caller's; a file gets a name of its own, so earlier readers stay valid.
    std::unique_ptr<ZipReader> open(const std::string& bytes) {
        // With the parameter false the reader gets a pointer into the caller's string, so tests
        // keep that string in a variable for as long as they use the reader.
        if (!GetParam())
            return ZipReader::OpenFromBuffer(bytes.data(), bytes.size());
        return ZipReader::OpenFile(dir_.write(std::to_string(files_++) + ".zip", bytes));
    }

  private:
    testing_support::TempDir dir_;
    // Counts up for the names 0.zip, 1.zip and so on; the damage test opens a great many archives
    // within one fixture.
    int files_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Source, ZipReaderOf, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "File" : "Buffer";
                         });

// A failed read is recorded but does not stop the test, so the caller's comparison of the contents
// still runs and adds its own message. Folder entries are expected to read successfully as empty.
std::string Read(ZipReader& zip) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(zip.readCurrent(out));
    return std::string(out.begin(), out.end());
}

TEST_P(ZipReaderOf, WalksNamesInArchiveOrderAndReadsEachEntry) {
    std::string big(1 << 20, '\0');
    // The cast keeps the low eight bits, so the bytes vary without a random source: i = 1 gives
    // 7919 >> 5 = 247, and i = 2 gives 494, stored as 238.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 5);
    std::string bytes = ZipBuilder()
                            .folder("ex/")
                            .add("ex/main.lua", "print('hi')\n")
                            .add("ex/stored.lua", "stored bytes", false)
                            .add("ex/empty.lua", "")
                            .folder("ex/deep/")
                            .add("ex/deep/big.bin", big)
                            .add("../up.lua", "up")
                            .add("/abs.lua", "abs")
                            .build();
    auto zip = open(bytes);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->entryCount(), 8u);

    struct Expect {
        const char* name;
        bool folder;
        std::string content;
    } expected[] = {
        {"ex/", true, ""},
        {"ex/main.lua", false, "print('hi')\n"},
        {"ex/stored.lua", false, "stored bytes"},
        {"ex/empty.lua", false, ""},
        {"ex/deep/", true, ""},
        {"ex/deep/big.bin", false, big},
        {"../up.lua", false, "up"},  // reported as they are: callers decide
        {"/abs.lua", false, "abs"},
    };
    std::string name = zip->firstName();
    // A wrong name ends the test at once, since one missing or extra entry would put all later
    // comparisons out of step.
    for (const Expect& e : expected) {
        ASSERT_EQ(name, e.name);
        EXPECT_EQ(ZipReader::IsFolder(name), e.folder) << name;
        EXPECT_EQ(Read(*zip), e.content) << name;
        name = zip->nextName();
    }
    // Past the last entry the name stays empty however often nextName is called, and there is no
    // current entry left to read.
    EXPECT_EQ(name, "");
    EXPECT_EQ(zip->nextName(), "");
    std::vector<uint8_t> out;
    EXPECT_FALSE(zip->readCurrent(out));

    // Walking again starts over.
    EXPECT_EQ(zip->firstName(), "ex/");
}

TEST_P(ZipReaderOf, BytesThatAreNoArchiveGiveNullAndALogLine) {
    std::string good = ZipBuilder().add("a.lua", "a").build();
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"html error page", "<html><body>404 Not Found</body></html>"},
        {"one byte", "P"},
        {"zip signature only", "PK\x03\x04"},
        {"first half", good.substr(0, good.size() / 2)},
        {"without the last byte", good.substr(0, good.size() - 1)},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps the lines of earlier cases out of the count.
        host::LogCapture capture;
        EXPECT_FALSE(open(c.bytes)) << c.what;
        auto lines = capture.texts("engine");
        // This has to be fatal, because the next check indexes the first line.
        ASSERT_EQ(lines.size(), 1u) << c.what;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix and leaves the reason after it free.
        EXPECT_EQ(lines[0].rfind("zip: cannot open archive: ", 0), 0u) << lines[0];
    }
    EXPECT_FALSE(ZipReader::OpenFromBuffer(nullptr, 0));
}

TEST(ZipReader, APathThatIsNoFileGivesNullAndALogLine) {
    testing_support::TempDir dir;
    // The three paths are a name that does not exist, the directory itself, and no path at all.
    for (const std::string& path : {dir.path() + "missing.zip", dir.path(), std::string()}) {
        host::LogCapture capture;
        EXPECT_FALSE(ZipReader::OpenFile(path)) << path;
        auto lines = capture.texts("engine");
        ASSERT_EQ(lines.size(), 1u) << path;
        EXPECT_EQ(lines[0].rfind("zip: cannot open archive: ", 0), 0u) << lines[0];
    }
}

TEST_P(ZipReaderOf, CorruptEntryDataFailsTheRead) {
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz-the-entry-content";
    std::string deflatedText(4096, 'x');
    for (size_t i = 0; i < deflatedText.size(); ++i)
        deflatedText[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    struct Case {
        const char* what;
        bool deflate;
        std::string content;
    } cases[] = {{"stored (CRC shows at close)", false, content}, {"deflated", true, deflatedText}};
    for (const Case& c : cases) {
        std::string bytes = ZipBuilder().add("a.lua", c.content, c.deflate).add("b.lua", "b").build();
        // The entry's data starts after the 30-byte local header and the 5-byte name.
        size_t at = 30 + 5 + 8;
        ASSERT_LT(at, bytes.size());
        // In the stored case this turns the character '8' into 'b' (0x38 ^ 0x5A = 0x62). The
        // length stays right, so only the checksum can tell.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        auto zip = open(bytes);
        ASSERT_TRUE(zip) << c.what;
        ASSERT_EQ(zip->firstName(), "a.lua");
        std::vector<uint8_t> out;
        // Capturing starts after the archive is open, so the one line expected below belongs to
        // the failed read.
        host::LogCapture capture;
        EXPECT_FALSE(zip->readCurrent(out)) << c.what;
        // Bytes taken in before the error was noticed must not be left in the output.
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(capture.texts("engine").size(), 1u) << c.what;
        // The other entries stay readable.
        ASSERT_EQ(zip->nextName(), "b.lua");
        EXPECT_EQ(Read(*zip), "b");
    }
}

// Opening does not select an entry; firstName has to be called before the first read.
TEST_P(ZipReaderOf, ReadBeforeWalkingFails) {
    std::string bytes = ZipBuilder().add("a.lua", "a").build();
    auto zip = open(bytes);
    ASSERT_TRUE(zip);
    std::vector<uint8_t> out;
    EXPECT_FALSE(zip->readCurrent(out));
}

TEST_P(ZipReaderOf, ArchiveWithoutEntriesOpensEmpty) {
    // Just the end-of-central-directory record: a valid archive that holds nothing.
    std::string bytes("PK\x05\x06", 4);
    // The record is 22 bytes long: the 4 of its signature and these 18, whose zeros stand for no
    // entries and no archive comment.
    bytes.append(18, '\0');
    auto zip = open(bytes);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->entryCount(), 0u);
    EXPECT_EQ(zip->firstName(), "");
    std::vector<uint8_t> out;
    EXPECT_FALSE(zip->readCurrent(out));
}

// Every cut and every flipped byte of an archive fails to open, fails a read, or still reads the
// original contents: damage never passes as different bytes.
TEST_P(ZipReaderOf, DamageNeverReadsAsOtherContent) {
    // Contents are compared without names or order, because a flip may change a name and still
    // leave the data whole. A multiset also notices a content read twice.
    const std::multiset<std::string> contents{"print('main')", "return {1,2,3}", "stored text"};
    const std::string good = ZipBuilder()
                                 .folder("ex/")
                                 .add("ex/main.lua", "print('main')")
                                 .folder("ex/ui/")
                                 .add("ex/ui/menu.lua", "return {1,2,3}")
                                 .add("ex/s.txt", "stored text", false)
                                 .build();
    std::vector<std::string> damaged;
    for (size_t cut = 0; cut < good.size(); ++cut)
        damaged.push_back(good.substr(0, cut));
    // Three copies are made for each byte, with its lowest bit, its highest bit or all its bits
    // flipped.
    for (size_t at = 0; at < good.size(); ++at)
        for (char mask : {'\x01', '\x80', '\xff'}) {
            damaged.push_back(good);
            damaged.back()[at] ^= mask;
        }
    host::LogCapture quiet;
    host::TestHooks::SetLogEcho(false);
    size_t whole = 0;
    for (size_t i = 0; i < damaged.size(); ++i) {
        auto zip = open(damaged[i]);
        if (!zip)
            continue;
        std::multiset<std::string> read;
        bool failed = false;
        // The walk stops at the first entry that fails, as one failed read is enough to count the
        // damage as noticed.
        for (std::string name = zip->firstName(); !name.empty() && !failed; name = zip->nextName()) {
            std::vector<uint8_t> out;
            failed = !zip->readCurrent(out);
            // A flipped "/" can make a folder entry an empty file entry: a name change, not damage.
            if (!failed && !out.empty())
                read.insert(std::string(out.begin(), out.end()));
        }
        // The archive holds two folders and three files. Any other count means the damage shows in
        // the listing, so the contents are not compared.
        if (failed || zip->entryCount() != 5)
            continue;
        ++whole;
        EXPECT_EQ(read, contents) << "case " << i;
    }
    // Some flips land in bytes nobody checks (the local headers' copies of names, for instance).
    EXPECT_GT(whole, 0u);
}

}  // namespace

namespace {

// An entry read in pieces joins to the whole entry, declares its size, and stops when asked; a
// corrupt one still fails (the CRC shows only at the end, after its pieces went out).
TEST_P(ZipReaderOf, AnEntryReadInPiecesIsTheWholeEntry) {
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 5);
    // The same megabyte is stored once deflated and once as it is, so both ways of reading must
    // deliver pieces.
    const std::string bytes = ZipBuilder().add("big.bin", big).add("stored.bin", big, false).build();
    auto zip = open(bytes);
    ASSERT_TRUE(zip);
    for (std::string name = zip->firstName(); !name.empty(); name = zip->nextName()) {
        EXPECT_EQ(zip->declaredSize(), big.size()) << name;
        std::string joined;
        size_t pieces = 0;
        // The piece is copied into the string during the call, and returning true asks for the
        // next one.
        EXPECT_TRUE(zip->readCurrent([&](const uint8_t* data, size_t size) {
            joined.append(reinterpret_cast<const char*>(data), size);
            ++pieces;
            return true;
        }));
        EXPECT_EQ(joined, big) << name;
        EXPECT_GT(pieces, 1u) << name;
        // This reads the same entry a second time, so a finished read must not use it up. Stopping
        // from the callback makes readCurrent return false although the data is good.
        EXPECT_FALSE(zip->readCurrent([](const uint8_t*, size_t) { return false; })) << name;
    }

    std::string corrupt = ZipBuilder().add("a.lua", big, false).build();
    // Skips the 30-byte header and the 5-byte name to change byte 100 of the stored data.
    corrupt[30 + 5 + 100] ^= 0x5A;
    auto damaged = open(corrupt);
    ASSERT_TRUE(damaged);
    ASSERT_EQ(damaged->firstName(), "a.lua");
    host::LogCapture capture;
    // The callback accepts all it is given, so the false result comes from the reader's own check.
    EXPECT_FALSE(damaged->readCurrent([](const uint8_t*, size_t) { return true; }));
    EXPECT_EQ(capture.texts("engine").size(), 1u);
}

}  // namespace
