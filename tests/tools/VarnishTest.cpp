// A real cache between devices and the production server: varnish with the repository's rules
// (docs/varnish/exshell.vcl) in front of nginx with its own (docs/nginx/exshell.conf). Ten devices,
// each the real program with its own id and data folder, start again and again through the cache
// while a release is published to staging and promoted to production.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exshell/FileIo.h"
#include "exshell/KeyFile.h"
#include "exshell/Publisher.h"
#include "exshell/ToolText.h"
#include "support/NginxServer.h"
#include "support/Process.h"
#include "support/TestSupport.h"
#include "support/VarnishServer.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Count;
using testing_support::ExshellPath;
using testing_support::ReadFile;
using testing_support::RunProcess;

// What one start left in a device's data folder: the kept package and the two scripts unpacked.
struct Installed {
    std::string packageMd5, main, other;
};

Installed InstalledIn(const std::string& dataDir) {
    Installed i;
    uint64_t size = 0;
    exshell::FileMd5(dataDir + ".lua.zip", &i.packageMd5, &size);
    i.main = ReadFile(dataDir + ".lua/ex/main.lua");
    i.other = ReadFile(dataDir + ".lua/ex/other.lua");
    return i;
}

// `sign`: the releases are signed and the devices hold the key. A device that reads between two
// purges may then refuse the mix of an old and a new pointer for that start, with its reason; it
// never installs it.
void ThroughTheCache(bool sign) {
    ASSERT_FALSE(testing_support::VarnishPath().empty())
        << "varnish is not installed: the cache test needs it (Debian's varnish, which scripts/bootstrap.sh "
           "installs)";
    ASSERT_FALSE(testing_support::NginxPath().empty()) << "nginx is not installed (scripts/bootstrap.sh)";
    testing_support::TempDir work;
    // nginx's workers run as an unprivileged user: the tree and every folder above it must be
    // readable by everyone.
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const std::string publicDir = work.path() + "public/";
    fs::create_directories(publicDir);
    testing_support::NginxServer nginx;
    testing_support::VarnishServer varnish;
    std::string why;
    ASSERT_TRUE(nginx.start(publicDir, work.path() + "nginx/", nullptr, &why)) << why;
    ASSERT_TRUE(varnish.start(nginx.httpPort(), work.path() + "varnish/", &why)) << why;
    const std::string url = "http://127.0.0.1:" + std::to_string(varnish.port());
    std::string publicKey;
    const std::string key = work.path() + "content.key";
    if (sign) {
        ASSERT_TRUE(exshell::WriteNewKeyPair(key, &publicKey, &why)) << why;
    }

    // Each release's two scripts and its resource file name it.
    auto publish = [&](const std::string& release, const std::string& channel) {
        testing_support::TempDir project;
        project.write("scripts/ex/main.lua", "require('ex.other')\nluaprint('main of " + release + "')\n");
        project.write("scripts/ex/other.lua", "luaprint('other of " + release + "')\n");
        project.write("res/ui/name.txt", release + "\n");
        project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"},
            "resources": {"directories": [{"name": "ui", "folder": "res/ui"}], "games": [["ui"]]}})");
        exshell::PublishOptions options;
        options.projectFile = project.path() + "content.json";
        options.outDir = publicDir;
        options.url = url;
        options.channel = channel;
        options.signKey = sign ? key : "";
        exshell::PublishReport report;
        EXPECT_TRUE(exshell::Publish(options, &report)) << report.error;
        return report.md5;
    };
    const std::string oldMd5 = publish("old", "production");

    constexpr int kDevices = 10;
    constexpr int kStarts = 4;
    std::deque<testing_support::TempDir> apps(kDevices);
    auto start = [&](int device) {
        const std::string dataDir = work.path() + "device-" + std::to_string(device) + "/";
        apps[device].write("init/init.json", R"({"url": ")" + url + R"(", "version": "1", "lua_hot": true,
            "res_hot": true, "lua_config": "lua_config.json", "res_config": "res_config.json",
            "channels": ["production"])" + (sign ? R"(, "content_pubkey": ")" + publicKey + "\"" : "") +
                                                 "}");
        const auto run =
            RunProcess(ExshellPath(),
                       {"run", apps[device].path(), "--data", dataDir, "--fast", "--until-started",
                        "--seconds", "30", "--device-id", "device-" + std::to_string(device)},
                       120);
        return std::make_pair(run, InstalledIn(dataDir));
    };

    // What the publishing machine does after a change, so devices need not wait for the short
    // cache life: purge the files that say which content is current.
    auto purge = [&] {
        // Each ".sig" right after its file, so the window in which a device reads one without the
        // other stays short.
        std::vector<std::string> files;
        for (const char* file : {"lua_config.json", "res_config.json", "res/ui/lists.json", "res/ui/lists"}) {
            if (std::string(file) == "res/ui/lists.json" && !sign)
                continue;
            files.emplace_back(file);
            if (sign)
                files.push_back(std::string(file) + ".sig");
        }
        files.emplace_back("res/ui/version");
        for (const std::string& file : files) {
            const auto purged = RunProcess("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                             "-X", "PURGE", url + "/production/1/" + file});
            EXPECT_EQ(purged.out, "200") << file << purged.err;
        }
    };

    std::mutex lock;
    std::vector<std::string> faults;
    size_t startsMade = 0, refusals = 0;
    std::string newMd5;
    // A start installed one whole release: its package, and both scripts of that same release.
    auto check = [&](int device, const testing_support::ProcessResult& run, const Installed& i) {
        std::lock_guard<std::mutex> hold(lock);
        ++startsMade;
        const std::string name = "device " + std::to_string(device) + ": ";
        const bool refusedMix = sign && run.exitCode == 3 &&
                                (run.err.find("signature does not verify") != std::string::npos ||
                                 run.err.find("not the catalogue of its release") != std::string::npos ||
                                 run.err.find("rollback") != std::string::npos);
        refusals += refusedMix ? 1 : 0;
        if (run.exitCode != 0 && !refusedMix)
            faults.push_back(name + "exit " + std::to_string(run.exitCode) + "\n" + run.err);
        const bool isOld = i.packageMd5 == oldMd5 && i.main.find("main of old") != std::string::npos &&
                           i.other.find("other of old") != std::string::npos;
        const bool isNew = !newMd5.empty() && i.packageMd5 == newMd5 &&
                           i.main.find("main of new") != std::string::npos &&
                           i.other.find("other of new") != std::string::npos;
        // A first start that refused the mix holds nothing yet, which is no mix either.
        const bool nothing = refusedMix && i.packageMd5.empty();
        if (!isOld && !isNew && i.packageMd5 != newMd5 && !nothing)
            faults.push_back(name + "holds neither release whole: " + i.packageMd5 + "\n" + i.main + i.other);
        if (i.packageMd5 == newMd5 && !isNew)
            faults.push_back(name + "mixes the releases: " + i.packageMd5 + "\n" + i.main + i.other);
    };

    {
        // The new release's digest is known before any device could see it.
        std::vector<std::thread> devices;
        std::mutex ready;
        ready.lock();
        for (int d = 0; d < kDevices; ++d) {
            devices.emplace_back([&, d] {
                for (int s = 0; s < kStarts; ++s) {
                    auto [run, installed] = start(d);
                    if (s == 0) {
                        // From the second start on the new release may be out.
                        std::lock_guard<std::mutex> wait(ready);
                    }
                    check(d, run, installed);
                }
            });
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            newMd5 = publish("new", "staging");
        }
        ready.unlock();
        std::vector<std::string> promote = {"promote", publicDir, "--from", "staging", "--to", "production"};
        if (sign) {
            promote.emplace_back("--sign-key");
            promote.push_back(key);
        }
        const auto promoted = RunProcess(ExshellPath(), promote);
        EXPECT_EQ(promoted.exitCode, 0) << promoted.err;
        purge();
        for (auto& t : devices)
            t.join();
    }
    for (const auto& f : faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(startsMade, static_cast<size_t>(kDevices * kStarts));
    // How many starts fell between two purges depends on the machine's load; the last round below
    // shows that none of them kept a device from the new release.
    ::testing::Test::RecordProperty("refused_mixes", static_cast<int>(refusals));
    // The cache answered most descriptor requests itself.
    EXPECT_LT(Count(nginx.accessLog(), "GET /production/1/lua_config.json "), startsMade);

    // A fetch that began before the promotion may have put the old files back after the first
    // purge; with no device running, this one leaves only the new ones for the last round.
    purge();
    for (int d = 0; d < kDevices; ++d) {
        auto [run, installed] = start(d);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(installed.packageMd5, newMd5) << "device " << d;
        EXPECT_NE(installed.main.find("main of new"), std::string::npos) << "device " << d;
        EXPECT_NE(installed.other.find("other of new"), std::string::npos) << "device " << d;
    }
}

TEST(Varnish, DevicesThroughTheCacheInstallOneWholeReleaseWhilePromotionRuns) {
    ThroughTheCache(false);
}

TEST(Varnish, SignedDevicesThroughTheCacheInstallOneWholeReleaseWhilePromotionRuns) {
    ThroughTheCache(true);
}

}  // namespace
