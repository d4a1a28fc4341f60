// Why a write failed, as Files::lastWriteError gives it, on the real disk and over the double;
// and the directory sync, real and counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "host/files/FileSystem.h"
#include "platform/files/Files.h"
#include "support/FaultyFileSystem.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using host::Files;
using testing_support::FaultyFileSystem;
using testing_support::TempDir;
using Op = FaultyFileSystem::Op;

namespace {

// Each case makes the file system itself refuse the write, and the reason must be the system's own
// text for that error.
TEST(FilesWriteError, TheRealDiskSaysWhyAWriteFailed) {
    TempDir dir;
    // Makes folder a directory and inside a regular file, so a path below inside fails with "Not a
    // directory".
    dir.write("folder/inside", "x");
    fs::create_directories(dir.path() + "locked");
    // Readable and searchable but not writable, so no file can be created in it.
    fs::permissions(dir.path() + "locked", fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.path() + "missing/file", "No such file or directory"},
        {dir.path() + "folder", "Is a directory"},
        {dir.path() + "folder/", "Is a directory"},
        {"", "No such file or directory"},
        {dir.path() + "folder/inside/file", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(Files::Get().writeText(c.path, "bytes"));
        EXPECT_EQ(Files::Get().lastWriteError(), c.reason);
    }
    // Permissions do not hold back the superuser.
    if (::geteuid() != 0) {
        // Creating a file needs write permission on its folder, which locked does not give.
        EXPECT_FALSE(Files::Get().writeText(dir.path() + "locked/file", "bytes"));
        EXPECT_EQ(Files::Get().lastWriteError(), "Permission denied");
    }
    fs::permissions(dir.path() + "locked", fs::perms::owner_all);

    EXPECT_TRUE(Files::Get().writeText(dir.path() + "file", "bytes"));
    EXPECT_EQ(Files::Get().lastWriteError(), "") << "a write that succeeds clears it";
}

// The step that failed is the one named, not the close or the clean-up after it; and another
// thread's failure is not this thread's.
TEST(FilesWriteError, TheFirstFailingStepGivesTheReasonOnItsOwnThread) {
    // Write fails with a different error from the other steps, so a reason taken from a later step
    // would show.
    struct Case {
        Op op;
        const char* reason;
    } cases[] = {
        {Op::Create, "Input/output error"}, {Op::Write, "No space left on device"},
        {Op::Sync, "Input/output error"},   {Op::Close, "Input/output error"},
        {Op::Rename, "Input/output error"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(FaultyFileSystem::Name(c.op));
        // Installed anew for each case, so the count for failNth starts again at the first call.
        FaultyFileSystem::Installed faulty;
        faulty->failNth(c.op, 1);
        EXPECT_FALSE(Files::Get().writeText(dir.path() + "file", "bytes"));
        EXPECT_EQ(Files::Get().lastWriteError(), c.reason);

        // The starting text differs from the expected empty one, which proves that the thread ran
        // and stored what it read.
        std::string seenThere = "not run";
        std::thread([&] { seenThere = Files::Get().lastWriteError(); }).join();
        EXPECT_EQ(seenThere, "");
    }
    FaultyFileSystem::Installed faulty;
    faulty->failNth(Op::Write, 1);
    // This thread still holds "Input/output error" from the rename case, the last in the table.
    // The write on the other thread fails with "No space left on device", so a reason shared
    // between threads would be noticed below.
    std::thread([&] { Files::Get().writeText(dir.path() + "file", "bytes"); }).join();
    EXPECT_EQ(faulty->failures(), 1);
    EXPECT_EQ(Files::Get().lastWriteError(), "Input/output error") << "still this thread's own";
}

// A file written and read in pieces: the pieces join in order, a producer that gives up leaves the
// old file with an I/O error as the reason, and a reader that stops says so.
TEST(FilesPieces, WrittenAndReadPieceByPiece) {
    TempDir dir;
    const std::string path = dir.write("f.bin", "old");
    std::string big(600000, '\0');
    // The i / 251 term shifts the pattern along the file, so pieces that are lost or joined in the
    // wrong order change the result.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    Files& files = Files::Get();
    ASSERT_TRUE(files.writePieces(path, [&](const Files::PieceWriter& write) {
        // Six pieces of 100000 bytes. The producer returns false as soon as a piece is refused,
        // which makes the whole write fail.
        for (size_t at = 0; at < big.size(); at += 100000)
            if (!write(big.data() + at, std::min<size_t>(100000, big.size() - at)))
                return false;
        return true;
    }));
    std::string read;
    size_t pieces = 0;
    EXPECT_TRUE(files.readPieces(path, [&](const uint8_t* data, size_t size) {
        read.append(reinterpret_cast<const char*>(data), size);
        ++pieces;
        return true;
    }));
    EXPECT_EQ(read, big);
    // The file must arrive in several pieces, not as one block.
    EXPECT_GT(pieces, 1u);
    // A reader that returns false stops the reading, and the call reports false although the disk
    // had no error.
    EXPECT_FALSE(files.readPieces(path, [](const uint8_t*, size_t) { return false; }));
    EXPECT_FALSE(files.readPieces(dir.path() + "missing", [](const uint8_t*, size_t) { return true; }));

    // Hands over three bytes and then gives up, so the failure comes after data has already been
    // written.
    EXPECT_FALSE(
        files.writePieces(path, [](const Files::PieceWriter& write) { return write("new", 3) && false; }));
    EXPECT_EQ(files.lastWriteError(), "Input/output error");
    // Still 600000 bytes and not 3: the pieces go to a temporary that replaces the file only on
    // success.
    EXPECT_EQ(files.readBytes(path).size(), big.size());
    EXPECT_EQ(testing_support::TemporariesUnder(dir.path()), std::vector<std::string>{});
}

TEST(FilesSyncDirectory, SyncsFoldersOnlyAndIsCountedByTheDouble) {
    TempDir dir;
    const std::string file = dir.write("file", "x");
    Files& files = Files::Get();
    EXPECT_TRUE(files.syncDirectory(dir.path()));
    // The same folder without its trailing slash is accepted too.
    EXPECT_TRUE(files.syncDirectory(dir.path().substr(0, dir.path().size() - 1)));
    EXPECT_FALSE(files.syncDirectory(file));
    EXPECT_FALSE(files.syncDirectory(dir.path() + "missing/"));
    EXPECT_FALSE(files.syncDirectory(""));

    FaultyFileSystem::Installed faulty;
    // Only the second call fails; the third shows that the failure does not stick.
    faulty->failNth(Op::SyncDirectory, 2);
    EXPECT_TRUE(files.syncDirectory(dir.path()));
    EXPECT_FALSE(files.syncDirectory(dir.path()));
    EXPECT_TRUE(files.syncDirectory(dir.path()));
    EXPECT_EQ(faulty->count(Op::SyncDirectory), 3);
    // A directory sync counts as a mutation, and the failed one is counted as well.
    EXPECT_EQ(faulty->mutations(), 3);
    EXPECT_EQ(faulty->failures(), 1);
    const std::vector<FaultyFileSystem::Entry> journal = faulty->journal();
    ASSERT_EQ(journal.size(), 3u);
    // Index 1 is the second call, the one set to fail; a failed step is still entered in the
    // journal, marked as such.
    EXPECT_EQ(journal[1].op, Op::SyncDirectory);
    EXPECT_EQ(journal[1].path, dir.path());
    EXPECT_TRUE(journal[1].failed);
    EXPECT_FALSE(journal[2].failed);
}

}  // namespace
