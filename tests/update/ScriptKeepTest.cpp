// The script folder and the kept script package on a real disk, against a real content server on
// loopback: a file where the script folder belongs, a kept package that cannot be written, and
// the folder sync that makes the kept package's rename last.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/zip/ZipReader.h"
#include "simulator/log/LogCapture.h"
#include "support/FaultyFileSystem.h"
#include "support/ScriptUpdateFixture.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "update/ExUtil.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FaultyFileSystem;
using testing_support::TempDir;
using testing_support::ZipBuilder;
using Op = FaultyFileSystem::Op;

class ScriptKeep : public testing_support::ScriptUpdateFixture {
  protected:
    void SetUp() override {
        ScriptUpdateFixture::SetUp();
        zip_ = ZipBuilder().folder("ex/").add("ex/main.lua", "print('kept')").build();
        publish(zip_);
    }

    bool installed() const {
        return fs::is_regular_file(scripts() + "ex/main.lua") &&
               writable_.read(".lua/ex/main.lua") == "print('kept')";
    }
    int downloads() const { return server_->requestCount("/v1/game.zip"); }

    std::string zip_;
};

// A file of that name would otherwise fail every start, and every retry after it, at the unzip.
TEST_F(ScriptKeep, AFileWhereTheScriptFolderBelongsIsReplacedByTheFolder) {
    fs::remove_all(scripts());
    writable_.write(".lua", "left by something else");
    ASSERT_TRUE(fs::is_regular_file(writable_.path() + ".lua"));
    EXPECT_TRUE(update());
    EXPECT_TRUE(installed());

    // Also when the package is the kept one rather than a download.
    fs::remove_all(scripts());
    writable_.write(".lua", "again");
    EXPECT_TRUE(update());
    EXPECT_TRUE(installed());
    EXPECT_EQ(downloads(), 1);
}

// Outside the writable path a file in the way is not the unzip's to remove.
TEST_F(ScriptKeep, AFileInTheWayOutsideTheWritablePathIsLeftAlone) {
    TempDir elsewhere;
    const std::string file = elsewhere.write("target", "not ours");
    const char* const dirs[] = {"target/", "target"};
    for (const char* dir : dirs) {
        SCOPED_TRACE(dir);
        auto archive = host::ZipReader::OpenFromBuffer(zip_.data(), zip_.size());
        host::LogCapture capture;
        EXPECT_TRUE(ExUtil::Get()->unzip(archive.get(), elsewhere.path() + dir));
        EXPECT_EQ(elsewhere.read("target"), "not ours");
        EXPECT_TRUE(capture.contains("unzip stopped: cannot write " + elsewhere.path() + dir));
    }
    // Nor is a path that climbs out of it by a ".." segment.
    const std::string climbing =
        writable_.path() + "../" + fs::path(elsewhere.path()).parent_path().filename().string() + "/target/";
    auto archive = host::ZipReader::OpenFromBuffer(zip_.data(), zip_.size());
    EXPECT_TRUE(ExUtil::Get()->unzip(archive.get(), climbing));
    EXPECT_EQ(elsewhere.read("target"), "not ours");
}

// A kept package that cannot be written costs a download at every start: the log says so, and
// why, while the scripts are still installed from the download.
TEST_F(ScriptKeep, AKeptPackageThatCannotBeWrittenIsReportedWithTheReason) {
    struct Case {
        const char* what;
        std::function<void(FaultyFileSystem&)> fault;  // on the double, or null for the real disk
        std::string reason;
    } cases[] = {
        {"a write cut short by a full disk", [](FaultyFileSystem& f) { f.failNth(Op::Write, 1); },
         "No space left on device"},
        {"the rename refused", [](FaultyFileSystem& f) { f.failNth(Op::Rename, 1); }, "Input/output error"},
        // On the real disk: a folder of the package's name cannot be replaced by a file.
        {"a folder in the way", nullptr, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(kept());
        if (!c.fault)
            fs::create_directories(kept() + "/inside");
        const int before = downloads();
        host::LogCapture capture;
        bool ok;
        {
            std::unique_ptr<FaultyFileSystem::Installed> faulty;
            if (c.fault) {
                faulty = std::make_unique<FaultyFileSystem::Installed>();
                c.fault(**faulty);
            }
            ok = update();
        }
        const std::string line = "cannot keep the script package " + kept() + ": " + c.reason;
        EXPECT_EQ(capture.count(line), 1u) << testing::PrintToString(capture.texts());
        bool asError = false;
        for (const host::LogLine& l : capture.lines())
            asError = asError || (l.text == line && l.tag == "PXPXHH" && l.priority == host::kLogError);
        EXPECT_TRUE(asError);
        // Every line the update logged before is still there.
        EXPECT_TRUE(capture.contains("write file:" + scripts() + "ex/main.lua"));
        EXPECT_TRUE(ok) << "the download itself was good";
        EXPECT_TRUE(installed());
        EXPECT_FALSE(fs::is_regular_file(kept()));
        EXPECT_EQ(downloads(), before + 1);
        EXPECT_EQ(testing_support::TemporariesUnder(writable_.path()), std::vector<std::string>{});
    }
    // Once the write goes through, the next start needs only the descriptor.
    fs::remove_all(kept());
    host::LogCapture capture;
    EXPECT_TRUE(update());
    EXPECT_TRUE(update());
    EXPECT_EQ(writable_.read(".lua.zip"), zip_);
    for (const host::LogLine& l : capture.lines())
        EXPECT_NE(l.priority, host::kLogError) << l.text;
}

// The rename of the kept package is its record of being whole; the folder's sync after it makes
// the rename itself survive a power loss.
TEST_F(ScriptKeep, TheFolderIsSyncedAfterTheKeptPackageIsRenamedIntoIt) {
    fs::remove_all(kept());
    std::vector<FaultyFileSystem::Entry> journal;
    {
        FaultyFileSystem::Installed faulty;
        ASSERT_TRUE(update());
        journal = faulty->journal();
    }
    ASSERT_TRUE(installed());
    size_t renamed = journal.size(), synced = journal.size();
    for (size_t i = 0; i < journal.size(); ++i) {
        if (journal[i].op == Op::Rename && journal[i].path == kept() && renamed == journal.size())
            renamed = i;
        if (journal[i].op == Op::SyncDirectory && journal[i].path == writable_.path())
            synced = i;
    }
    ASSERT_LT(renamed, journal.size()) << "the package was never renamed into place";
    ASSERT_LT(synced, journal.size()) << "the writable path was never synced";
    EXPECT_GT(synced, renamed);

    // A failed sync costs nothing but the guarantee: the scripts are installed all the same.
    fs::remove_all(kept());
    FaultyFileSystem::Installed faulty;
    faulty->failNth(Op::SyncDirectory, 1);
    EXPECT_TRUE(update());
    EXPECT_EQ(faulty->failures(), 1);
    EXPECT_TRUE(installed());
    EXPECT_EQ(writable_.read(".lua.zip"), zip_);
}

}  // namespace
