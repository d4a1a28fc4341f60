// A script install killed with SIGKILL at many moments: the real program installs a new package of
// several hundred files over an installed old one, served by a real loopback content server, and
// is killed after a spread of "write file:" lines and after a few random delays. The next start
// (its first step in the test's process; a whole start of the program for a few kinds of state)
// must find exactly the old or exactly the new scripts, never a mix, no staging folder, and no
// previous scripts left over from their removal on a worker thread once that has run. With the
// safe-update switches on, kills at the end of a rollback and of keeping a package must leave
// neither a rolled-back package that runs again nor a kept package that cannot start offline.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "boot/ExInit.h"
#include "exshell/ContentServer.h"
#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "support/Frames.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Count;
using testing_support::ExshellPath;
using testing_support::RunProcess;

// Files of a script folder by their path below it ("/"-separated), with their bytes; a folder
// maps to "/".
using Tree = std::map<std::string, std::string>;

Tree ReadTree(const std::string& root) {
    Tree tree;
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return tree;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        if (it->is_directory()) {
            tree[rel + "/"] = "/";
        } else {
            std::string bytes;
            exshell::ReadWholeFile(it->path().string(), &bytes);
            tree[rel] = bytes;
        }
    }
    return tree;
}

// The scripts of one package: a main script and kFiles modules over three folders. The two
// packages share most names with different bytes, and each has one file the other lacks, so a
// mix shows both in the names and in the bytes.
constexpr int kFiles = 300;

Tree Package(const std::string& which) {
    Tree tree;
    tree["ex/"] = "/";
    tree["ex/a/"] = "/";
    tree["ex/b/"] = "/";
    tree["ex/main.lua"] = "luaprint('" + which + "')\n";
    for (int i = 0; i < kFiles; ++i) {
        const char* folder = i % 3 == 0 ? "ex/" : i % 3 == 1 ? "ex/a/" : "ex/b/";
        char name[64];
        std::snprintf(name, sizeof name, "%sm%03d.lua", folder, i);
        // Some length of its own, so the package is more than names.
        tree[name] =
            "return '" + which + " " + std::to_string(i) + "'\n" + std::string(200 + i % 50, '-') + "\n";
    }
    tree["ex/only_" + which + ".lua"] = "return true\n";
    return tree;
}

// The previous script folders a removal left behind, by name.
std::vector<std::string> OldFolders(const std::string& data) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".lua.old-", 0) == 0)
            found.push_back(name);
    }
    return found;
}

// The lines an install of `tree` writes: one per folder and per file.
int WriteLines(const Tree& tree) {
    return static_cast<int>(tree.size());
}

// A copy of the data folder `from` (a state several kills start from) into `to`.
void CopyData(const std::string& from, const std::string& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// When the kill comes: once `afterLines` "write file:" lines are out, and `thenSeconds` later.
struct KillPoint {
    int afterLines;
    double thenSeconds;
};

class KillDuringInstall : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.start(served_.path(), "127.0.0.1", 0, nullptr, &error)) << error;
        port_ = server_.port();
        const std::string url = "http://127.0.0.1:" + std::to_string(port_);
        const std::string init =
            R"({"url": ")" + url +
            R"(", "lua_hot": true, "res_hot": false, "lua_config": "lua_config.json", "version": )";
        app_.write("init/init.json", init + "\"1\"}");
    }

    // Publishes `tree` as the package of version 1; returns the package's digest.
    std::string publish(const Tree& tree) {
        testing_support::TempDir project;
        for (const auto& [name, bytes] : tree) {
            if (bytes != "/")
                project.write("scripts/" + name, bytes);
        }
        project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"}})");
        exshell::PublishOptions options;
        options.projectFile = project.path() + "content.json";
        options.outDir = served_.path();
        options.url = "http://127.0.0.1:" + std::to_string(port_);
        exshell::PublishReport report;
        EXPECT_TRUE(exshell::Publish(options, &report)) << report.error;
        return report.md5;
    }

    static std::vector<std::string> Args(const std::string& app, const std::string& data) {
        return {"run", app, "--data", data, "--fast", "--until-started", "--seconds", "30"};
    }

    testing_support::ProcessResult start(const std::string& app, const std::string& data,
                                         const testing_support::ProcessWatch& watch = {}) {
        return RunProcess(ExshellPath(), Args(app, data), 60, {}, watch);
    }

    // A start of the program killed with SIGKILL `point.thenSeconds` after its output holds
    // `point.afterLines` "write file:" lines (or it has started). False when neither came within
    // 30 s; `*err` is its output by then.
    bool killAt(const std::string& app, const std::string& data, const KillPoint& point, std::string* err) {
        // A file of its own: the previous child's lines must not count for this one.
        const std::string errFile = "err" + std::to_string(childRuns_++);
        auto child = std::make_unique<testing_support::ChildProcess>(
            ExshellPath(), Args(app, data), logs_.path() + errFile, [] { unsetenv("EXSHELL_LOG_QUIET"); });
        const bool reached = testing_support::WaitUntil(
            [&] {
                const std::string sofar = logs_.read(errFile);
                return static_cast<int>(Count(sofar, "write file:")) >= point.afterLines ||
                       sofar.find("exshell run: started") != std::string::npos;
            },
            30);
        *err = logs_.read(errFile);
        // The delay is the moment of the kill, not a wait for something to happen.
        std::this_thread::sleep_for(std::chrono::duration<double>(point.thenSeconds));
        child.reset();  // SIGKILL, unless it has ended
        return reached;
    }

    exshell::ContentServer server_;
    int port_ = 0;
    testing_support::TempDir served_, app_, logs_;
    int childRuns_ = 0;
};

TEST_F(KillDuringInstall, TheNextStartFindsTheOldOrTheNewScriptsWhole) {
    const Tree oldTree = Package("old"), newTree = Package("new");

    // The old package installed by a start that runs to the end, kept as the state every kill
    // starts from.
    testing_support::TempDir installed;
    const std::string oldMd5 = publish(oldTree);
    auto first = start(app_.path(), installed.path());
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(ReadTree(installed.path() + ".lua"), oldTree);
    ASSERT_EQ(static_cast<int>(Count(first.err, "write file:")), WriteLines(oldTree));
    const std::string newMd5 = publish(newTree);
    ASSERT_NE(oldMd5, newMd5);

    const int total = WriteLines(newTree);
    std::vector<KillPoint> points;
    for (int n : {1, 60, 150, 240, total - 1, total})
        points.push_back({n, 0});
    // Random moments inside the unpacking, and inside the swap that follows the last file; and
    // one well after it, when the new scripts are in place.
    const unsigned seedValue = std::random_device{}();
    std::mt19937 random(seedValue);
    points.push_back({1, std::uniform_real_distribution<double>(0.001, 0.8)(random)});
    for (int i = 0; i < 2; ++i)
        points.push_back({total, std::uniform_real_distribution<double>(0.0005, 0.1)(random)});
    points.push_back({total, 0.5});

    int killedMidInstall = 0, killedMidRemoval = 0, foundOld = 0, foundNew = 0, tidiedStarts = 0;
    for (const KillPoint& point : points) {
        SCOPED_TRACE("after " + std::to_string(point.afterLines) + " lines and " +
                     std::to_string(point.thenSeconds) + " s (seed " + std::to_string(seedValue) + ")");
        testing_support::TempDir data;
        CopyData(installed.path(), data.path());

        if (point.thenSeconds == 0) {
            // Killed from the reading of its output, as close behind the line as a read gets.
            start(app_.path(), data.path(), [&](const testing_support::ProcessResult& sofar) {
                return static_cast<int>(Count(sofar.err, "write file:")) >= point.afterLines ? SIGKILL : 0;
            });
        } else {
            std::string err;
            ASSERT_TRUE(killAt(app_.path(), data.path(), point, &err)) << err;
        }
        const bool stageLeft = fs::exists(data.path() + ".lua.stage");
        killedMidInstall += stageLeft;
        killedMidRemoval += !OldFolders(data.path()).empty();
        // As the kill left it, for a whole start of the program below.
        testing_support::TempDir asKilled;
        CopyData(data.path(), asKilled.path());

        // The next start's first step, in this process: a start of the program costs a second
        // under the sanitizers, and the sweep wants many. The whole start comes after.
        host::Files::Get().setPackageRoot(app_.path());
        host::Files::Get().setWritablePath(data.path());
        EXPECT_TRUE(ExInit::Get()->init());
        EXPECT_FALSE(fs::exists(data.path() + ".lua.stage"));
        // The previous scripts of a removal the kill cut short go too, off the main thread.
        host::Files::Get().waitForRemovals();
        EXPECT_EQ(OldFolders(data.path()), std::vector<std::string>{});
        const Tree found = ReadTree(data.path() + ".lua");
        if (found == oldTree) {
            ++foundOld;
        } else if (found == newTree) {
            ++foundNew;
        } else {
            ADD_FAILURE() << "the scripts are neither the old nor the new package: " << found.size()
                          << " entries, " << found.count("ex/only_old.lua") << " old-only, "
                          << found.count("ex/only_new.lua") << " new-only";
        }
        // The kept package may lag behind the scripts (a kill between the swap and its keeping),
        // but it is one of the two, whole.
        std::string kept;
        exshell::ReadWholeFile(data.path() + ".lua.zip", &kept);
        const std::string keptMd5 = Kiv::MD5Util::Encode(kept.data(), static_cast<uint32_t>(kept.size()));
        EXPECT_TRUE(keptMd5 == oldMd5 || keptMd5 == newMd5) << keptMd5;

        // And a start of the program from the state the kill left installs the new package in
        // full: checked once where it must tidy a staging folder first, and wherever the kept
        // package lags behind the scripts. The old scripts with a whole kept package and nothing
        // to tidy are an ordinary update.
        const bool lagging = found == newTree && keptMd5 == oldMd5;
        if (!lagging && (!stageLeft || tidiedStarts++ > 0))
            continue;
        auto recovered = start(app_.path(), asKilled.path());
        EXPECT_EQ(recovered.exitCode, 0) << recovered.err;
        EXPECT_EQ(ReadTree(asKilled.path() + ".lua"), newTree);
        EXPECT_FALSE(fs::exists(asKilled.path() + ".lua.stage"));
    }
    std::printf(
        "kills: %zu, inside the install: %d, inside the removal of the old scripts: %d; then old "
        "scripts: %d, new scripts: %d\n",
        points.size(), killedMidInstall, killedMidRemoval, foundOld, foundNew);
    // A sweep whose kills all missed the install proves nothing; one that never got past the swap
    // proves only half.
    EXPECT_GT(killedMidInstall, static_cast<int>(points.size()) / 3);
    EXPECT_GT(foundOld, 0);
    EXPECT_GT(foundNew, 0);
}

// The safe-update switches through the same kills, aimed at the end of an install where the
// state is saved beside the renames: a kill while a package on trial is rolled back must not let a
// later start download or run it again, and a kill while a new package is kept ("lua_offline",
// rollback off) must leave a start without the server that takes a kept package.
TEST_F(KillDuringInstall, NoKillAtTheEndOfARollbackOrAKeepRerunsAPackageOrLosesTheOfflineStart) {
    Tree good = Package("old"), trial = Package("new");
    good["ex/main.lua"] = "luaprint('old')\nExCallC('@U,ready')\n";
    // The server out of reach: nothing listens on port 1.
    testing_support::TempDir offlineApp;
    auto configure = [&](bool rollback) {
        const std::string init =
            std::string(
                R"("lua_hot": true, "res_hot": false, "lua_config": "lua_config.json", "version": "1", "lua_offline": true, "lua_rollback": )") +
            (rollback ? "true" : "false") + "}";
        app_.write("init/init.json", "{\"url\": \"http://127.0.0.1:" + std::to_string(port_) + "\", " + init);
        offlineApp.write("init/init.json", "{\"url\": \"http://127.0.0.1:1\", " + init);
    };
    const unsigned seedValue = std::random_device{}();
    std::mt19937 random(seedValue);
    // Right behind the last line of the install, and a spread of moments after it.
    auto pointsAfter = [&](int lines) {
        std::vector<KillPoint> points{{lines, 0}};
        for (int i = 0; i < 4; ++i)
            points.push_back({lines, std::uniform_real_distribution<double>(0.0005, 0.06)(random)});
        return points;
    };
    auto killRun = [&](const std::string& data, const KillPoint& point) {
        std::string err;
        EXPECT_TRUE(killAt(app_.path(), data, point, &err)) << err;
    };
    auto offlineStart = [&](const std::string& data) {
        auto r = start(offlineApp.path(), data);
        EXPECT_EQ(r.exitCode, 0) << "no offline start from a verified kept package\n" << r.err;
        return ReadTree(data + ".lua");
    };

    {
        SCOPED_TRACE("a rollback (seed " + std::to_string(seedValue) + ")");
        configure(true);
        testing_support::TempDir onTrial;
        publish(good);
        ASSERT_EQ(start(app_.path(), onTrial.path()).exitCode, 0);
        publish(trial);
        // Installed, not ready: the next start rolls it back, writing the good files first.
        auto installed = start(app_.path(), onTrial.path());
        ASSERT_EQ(ReadTree(onTrial.path() + ".lua"), trial) << installed.err;
        for (const KillPoint& point : pointsAfter(WriteLines(good))) {
            SCOPED_TRACE(std::to_string(point.thenSeconds) + " s after the rollback's last line");
            testing_support::TempDir data;
            CopyData(onTrial.path(), data.path());
            killRun(data.path(), point);
            auto next = start(app_.path(), data.path());
            // 6: this start finished the rollback the kill cut short.
            EXPECT_TRUE(next.exitCode == 0 || next.exitCode == 6) << next.err;
            EXPECT_EQ(next.err.find("different md5"), std::string::npos)
                << "the rolled-back package was downloaded";
            EXPECT_EQ(ReadTree(data.path() + ".lua"), good);
            EXPECT_EQ(offlineStart(data.path()), good);
        }
    }
    {
        SCOPED_TRACE("keeping a new package (seed " + std::to_string(seedValue) + ")");
        configure(false);
        testing_support::TempDir before;
        publish(good);
        ASSERT_EQ(start(app_.path(), before.path()).exitCode, 0);
        publish(trial);
        int sawNew = 0;
        for (const KillPoint& point : pointsAfter(WriteLines(trial))) {
            SCOPED_TRACE(std::to_string(point.thenSeconds) + " s after the install's last line");
            testing_support::TempDir data;
            CopyData(before.path(), data.path());
            killRun(data.path(), point);
            const Tree found = offlineStart(data.path());
            EXPECT_TRUE(found == good || found == trial);
            sawNew += found == trial;
        }
        // A sweep whose kills all came before the package was kept proves nothing.
        EXPECT_GT(sawNew, 0);
    }
}

}  // namespace
