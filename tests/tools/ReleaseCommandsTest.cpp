// Channels, promotion and staged rollouts from the team's side: the real publisher, `exshell
// promote` and `exshell rollout` as child processes, and devices started with `exshell run` (its
// real JVM reports each device's id) against a real loopback server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "exshell/FileIo.h"
#include "exshell/KeyFile.h"
#include "exshell/Publisher.h"
#include "kiv/MD5Util.h"
#include "support/HttpTestServer.h"
#include "support/Process.h"
#include "support/PublishedTree.h"
#include "support/TestSupport.h"
#include "update/ContentFormat.h"
#include "update/ReleaseChoice.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace {

using testing_support::ExshellPath;
using testing_support::ReadFile;
using testing_support::RunProcess;

class ReleaseCommands : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override { server.stop(); }

    // Publishes a release whose main script and one resource file both name `name`.
    exshell::PublishReport publish(const std::string& name, const std::string& channel, int rollout = -1,
                                   const std::string& signKey = "") {
        testing_support::TempDir project;
        // It checks the game's directories and loads them, which a run that stops once the main
        // script ran leaves undone.
        project.write("scripts/ex/main.lua",
                      "luaprint('release " + name +
                          "')\n"
                          "function ExCallLua(t)\n"
                          "  if t:find('preload,ok', 1, true) then ExCallC('@R,load,0') end\n"
                          "end\n"
                          "ExCallC('@R,preload,0')\n");
        project.write("res/ui/name.txt", name + "\n");
        project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"},
            "resources": {"directories": [{"name": "ui", "folder": "res/ui"}], "games": [["ui"]]}})");
        exshell::PublishOptions options;
        options.projectFile = project.path() + "content.json";
        options.outDir = served.path();
        options.url = server.url();
        options.channel = channel;
        options.rollout = rollout;
        options.signKey = signKey;
        exshell::PublishReport report;
        EXPECT_TRUE(exshell::Publish(options, &report)) << report.error;
        return report;
    }
    // A device with its own data folder, following `channels` (holding the content key
    // `publicKey` when it is not empty); returns what it printed. With `load` it runs on for a few
    // seconds of game time, in which it loads the game's resources.
    std::string startDevice(const std::string& id, const std::string& channelsJson = R"(["production"])",
                            const std::string& publicKey = "", bool load = false) {
        testing_support::TempDir& app = apps.emplace_back();
        app.write("init/init.json",
                  R"({"url": ")" + server.url() + R"(", "version": "1", "lua_hot": true, "res_hot": true,
            "lua_config": "lua_config.json", "res_config": "res_config.json", "channels": )" +
                      channelsJson +
                      (publicKey.empty() ? "" : R"(, "content_pubkey": ")" + publicKey + "\"") + "}");
        const std::string dataDir = devices.path() + id + "/";
        std::vector<std::string> args = {"run", app.path(), "--data", dataDir, "--fast", "--device-id", id};
        for (const char* arg : load ? std::vector<const char*>{"--seconds", "3"}
                                    : std::vector<const char*>{"--until-started", "--seconds", "30"})
            args.emplace_back(arg);
        const auto run = RunProcess(ExshellPath(), args, 60);
        EXPECT_EQ(run.exitCode, load ? 124 : 0) << run.err;
        return run.err;
    }
    // The main script's line names the release the device runs.
    static bool Says(const std::string& log, const std::string& release) {
        return log.find("release " + release + "\n") != std::string::npos;
    }
    std::string deviceFile(const std::string& id, const std::string& file) const {
        return ReadFile(devices.path() + id + "/" + file);
    }
    static long long SerialOf(const fs::path& file) {
        const std::string text = ReadFile(file);
        return content_format::ReadFreshness(text.data(), text.size()).serial;
    }
    testing_support::TempDir served, devices;
    testing_support::HttpTestServer server{served.path()};
    std::deque<testing_support::TempDir> apps;
};

TEST_F(ReleaseCommands, PromoteServesTheSourceReleaseByteForByteAndPointersLast) {
    publish("old", "production");
    const exshell::PublishReport staging = publish("new", "staging");
    const fs::path from = fs::path(served.path()) / "staging/1";
    const fs::path to = fs::path(served.path()) / "production/1";
    // Before the promotion production serves its own release.
    EXPECT_TRUE(Says(startDevice("a"), "old"));

    const auto promoted =
        RunProcess(ExshellPath(), {"promote", served.path(), "--from", "staging", "--to", "production"});
    ASSERT_EQ(promoted.exitCode, 0) << promoted.err;
    EXPECT_EQ(ReadFile(to / "lua_config.json"), ReadFile(from / "lua_config.json"));
    EXPECT_EQ(ReadFile(to / staging.package), ReadFile(from / staging.package));
    for (const char* file : {"res/ui/name.txt", "res/ui/lists", "res/ui/version"})
        EXPECT_EQ(ReadFile(to / file), ReadFile(from / file)) << file;
    // The script files' store comes along, so a device that updates by the file finds what the
    // promoted descriptor's manifest names.
    std::vector<std::string> stored;
    for (const auto& entry : fs::directory_iterator(from / "files")) {
        const std::string name = "files/" + entry.path().filename().string();
        stored.push_back(name);
        EXPECT_EQ(ReadFile(to / name), ReadFile(from / name)) << name;
    }
    EXPECT_FALSE(stored.empty());
    // The catalogue differs only in leading to the target's own folder.
    std::string catalogue = ReadFile(from / "res_config.json");
    const std::string fromUrl = server.url() + "/staging/1/res/";
    catalogue.replace(catalogue.find(fromUrl), fromUrl.size(), server.url() + "/production/1/res/");
    EXPECT_EQ(ReadFile(to / "res_config.json"), catalogue);
    // Nothing a pointer names was written after it.
    auto mtime = [](const fs::path& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    };
    for (const char* content : {"res/ui/name.txt", "res/ui/lists", "res/ui/version"})
        EXPECT_LE(mtime(to / content), mtime(to / "res_config.json")) << content;
    EXPECT_LE(mtime(to / staging.package), mtime(to / "lua_config.json"));

    const std::string after = startDevice("a");
    EXPECT_TRUE(Says(after, "new")) << after;
}

TEST_F(ReleaseCommands, ASignedPromotionNeedsTheKeyAndKeepsTheSignatures) {
    testing_support::TempDir keys;
    std::string publicKey, error;
    ASSERT_TRUE(exshell::WriteNewKeyPair(keys.path() + "content.key", &publicKey, &error)) << error;
    publish("old", "production", -1, keys.path() + "content.key");
    publish("new", "staging", -1, keys.path() + "content.key");
    const auto refused =
        RunProcess(ExshellPath(), {"promote", served.path(), "--from", "staging", "--to", "production"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("is signed: give --sign-key"), std::string::npos) << refused.err;
    const fs::path to = fs::path(served.path()) / "production/1";
    const std::string before = ReadFile(to / "lua_config.json");
    EXPECT_EQ(ReadFile(to / "lua_config.json"), before);
    // A device with the key on production takes release "old" and records its serials.
    EXPECT_TRUE(Says(startDevice("a", R"(["production"])", publicKey), "old"));

    const fs::path from = fs::path(served.path()) / "staging/1";
    const long long highest = std::max(exshell::TreeSerial(from.string()), exshell::TreeSerial(to.string()));
    const auto promoted =
        RunProcess(ExshellPath(), {"promote", served.path(), "--from", "staging", "--to", "production",
                                   "--sign-key", keys.path() + "content.key"});
    ASSERT_EQ(promoted.exitCode, 0) << promoted.err;
    // The same bytes give the same signature; the files a device records the serial of carry one
    // above both trees, so the device that followed production takes the copy as newer.
    EXPECT_EQ(ReadFile(to / "res/ui/lists.sig"), ReadFile(from / "res/ui/lists.sig"));
    for (const char* file : {"lua_config.json", "res_config.json", "res/ui/lists.json"})
        EXPECT_EQ(SerialOf(to / file), highest + 1) << file;
    const std::string after = startDevice("a", R"(["production"])", publicKey, true);
    EXPECT_TRUE(Says(after, "new")) << after;
    EXPECT_EQ(deviceFile("a", ".res/ui/name.txt"), "new\n");
    const auto verified = RunProcess(
        ExshellPath(),
        {"verify", (fs::path(served.path()) / "production").string() + "/", "--pubkey", publicKey});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    // A signed rollout is signed again when its percentage changes, and only with the key.
    publish("newer", "production", 10, keys.path() + "content.key");
    const auto unsignedHalt =
        RunProcess(ExshellPath(), {"rollout", served.path(), "--channel", "production", "0"});
    EXPECT_EQ(unsignedHalt.exitCode, 1);
    EXPECT_NE(unsignedHalt.err.find("is signed: give --sign-key"), std::string::npos) << unsignedHalt.err;
    const auto halt = RunProcess(ExshellPath(), {"rollout", served.path(), "--channel", "production", "0",
                                                 "--sign-key", keys.path() + "content.key"});
    EXPECT_EQ(halt.exitCode, 0) << halt.err;
    const auto haltVerified = RunProcess(
        ExshellPath(),
        {"verify", (fs::path(served.path()) / "production").string() + "/", "--pubkey", publicKey});
    EXPECT_EQ(haltVerified.exitCode, 0) << haltVerified.out << haltVerified.err;
}

// Devices whose side is below the percentage take the new release, the others the previous one,
// the scripts and the resources alike; 0 sends every one back, 100 takes every one forward.
TEST_F(ReleaseCommands, ARolloutSplitsDevicesByTheirSideAndAHaltSendsThemBack) {
    publish("v1", "production");
    const exshell::PublishReport report = publish("v2", "production", 50);
    ASSERT_FALSE(report.release.empty());
    // Devices on both sides of 50.
    std::vector<std::string> inside, outside;
    for (int i = 0; inside.size() < 2 || outside.size() < 2; ++i) {
        const std::string id = "device-" + std::to_string(i);
        (release_choice::SideOf(id, report.release) < 50 ? inside : outside).push_back(id);
    }
    // The catalogue's choice follows the descriptor's, and the previous catalogue still leads to
    // the previous release's files.
    auto expectOn = [&](const std::string& id, const std::string& release) {
        const std::string log = startDevice(id);
        EXPECT_TRUE(Says(log, release)) << id << "\n" << log;
        const std::string takes = release == "v2" ? "it takes the release" : "it takes the previous one";
        for (const char* file : {"lua_config.json", "res_config.json"})
            EXPECT_NE(log.find(std::string(file) + ": release " + report.release), std::string::npos) << log;
        EXPECT_EQ(testing_support::Count(log, takes), 2u) << id << "\n" << log;
    };
    const fs::path production = fs::path(served.path()) / "production/1";
    release_choice::Rollout rollout;
    const std::string catalogue = ReadFile(production / "res_config.json");
    ASSERT_TRUE(release_choice::ReadRollout(catalogue.data(), catalogue.size(), &rollout));
    content_format::Catalogue previous, current;
    ASSERT_TRUE(content_format::ReadCatalogue(rollout.previous.data(), rollout.previous.size(), &previous,
                                              nullptr, nullptr));
    ASSERT_TRUE(
        content_format::ReadCatalogue(catalogue.data(), catalogue.size(), &current, nullptr, nullptr));
    auto servedFile = [&](const std::string& url) {
        return ReadFile(fs::path(served.path()) / url.substr(server.url().size() + 1) / "ui/name.txt");
    };
    EXPECT_EQ(servedFile(previous.url), "v1\n");
    EXPECT_EQ(servedFile(current.url), "v2\n");
    for (int round = 0; round < 2; ++round) {  // the side holds from start to start
        for (const auto& id : {inside[0], inside[1]})
            expectOn(id, "v2");
        for (const auto& id : {outside[0], outside[1]})
            expectOn(id, "v1");
    }

    const auto halt = RunProcess(ExshellPath(), {"rollout", served.path(), "--channel", "production", "0"});
    ASSERT_EQ(halt.exitCode, 0) << halt.err;
    EXPECT_NE(halt.out.find("goes to 0% of the devices"), std::string::npos) << halt.out;
    for (const auto& id : {inside[0], outside[0]})
        expectOn(id, "v1");

    const auto full = RunProcess(ExshellPath(), {"rollout", served.path(), "--channel", "production", "100"});
    ASSERT_EQ(full.exitCode, 0) << full.err;
    for (const auto& id : {inside[0], outside[0], outside[1]})
        expectOn(id, "v2");

    // verify says which shells the release reaches, and misses no package of the previous one.
    const std::string tree = (fs::path(served.path()) / "production").string() + "/";
    const auto verified = RunProcess(ExshellPath(), {"verify", tree});
    EXPECT_EQ(verified.exitCode, 0) << verified.out;
    EXPECT_NE(
        verified.out.find("1/lua_config.json: note: rollout: release " + report.release +
                          " goes to 100% of the devices of shell level 3 and above; a shell below level 3 "
                          "does not read \"rollout\" and takes the release at any percentage"),
        std::string::npos)
        << verified.out;
    content_format::Descriptor previousDescriptor;
    const std::string descriptor = ReadFile(production / "lua_config.json");
    ASSERT_TRUE(release_choice::ReadRollout(descriptor.data(), descriptor.size(), &rollout));
    ASSERT_TRUE(content_format::ReadDescriptor(rollout.previous.data(), rollout.previous.size(),
                                               &previousDescriptor, nullptr, nullptr));
    fs::remove(production / previousDescriptor.zip);
    const auto broken = RunProcess(ExshellPath(), {"verify", tree});
    EXPECT_EQ(broken.exitCode, 1) << broken.out;
    EXPECT_NE(broken.out.find("the previous release's package " + previousDescriptor.zip + " is missing"),
              std::string::npos)
        << broken.out;
}

// Under a content key both sides take their release, scripts and resources, with the bindings of
// the release they chose; a halt re-signed with a higher serial sends the inside back without a
// "rollback" refusal, and 100 takes the outside forward.
TEST_F(ReleaseCommands, ASignedRolloutIsFollowedOnBothSidesAndAHaltIsTaken) {
    testing_support::TempDir keys;
    std::string publicKey, error;
    const std::string key = keys.path() + "content.key";
    ASSERT_TRUE(exshell::WriteNewKeyPair(key, &publicKey, &error)) << error;
    publish("v1", "production", -1, key);
    const exshell::PublishReport report = publish("v2", "production", 50, key);
    std::string inside, outside;
    for (int i = 0; inside.empty() || outside.empty(); ++i) {
        const std::string id = "device-" + std::to_string(i);
        (release_choice::SideOf(id, report.release) < 50 ? inside : outside) = id;
    }
    auto expectOn = [&](const std::string& id, const std::string& release) {
        const std::string log = startDevice(id, R"(["production"])", publicKey, true);
        EXPECT_TRUE(Says(log, release)) << id << "\n" << log;
        EXPECT_EQ(deviceFile(id, ".res/ui/name.txt"), release + "\n") << id << "\n" << log;
        for (const char* refusal : {"rollback", "refuse", "differs", "expired"})
            EXPECT_EQ(log.find(refusal), std::string::npos) << id << ": " << refusal << "\n" << log;
    };
    expectOn(inside, "v2");
    expectOn(outside, "v1");
    const std::string tree = (fs::path(served.path()) / "production").string() + "/";
    const auto verified = RunProcess(ExshellPath(), {"verify", tree, "--pubkey", publicKey});
    EXPECT_EQ(verified.exitCode, 0) << verified.out;

    const fs::path production = fs::path(served.path()) / "production/1";
    const long long before = SerialOf(production / "lua_config.json");
    const auto halt = RunProcess(
        ExshellPath(), {"rollout", served.path(), "--channel", "production", "0", "--sign-key", key});
    ASSERT_EQ(halt.exitCode, 0) << halt.err;
    EXPECT_GT(SerialOf(production / "lua_config.json"), before);
    EXPECT_GT(SerialOf(production / "res_config.json"), before);
    expectOn(inside, "v1");
    const auto full = RunProcess(
        ExshellPath(), {"rollout", served.path(), "--channel", "production", "100", "--sign-key", key});
    ASSERT_EQ(full.exitCode, 0) << full.err;
    expectOn(inside, "v2");
    expectOn(outside, "v2");

    // A release staged over one out in full: its devices outside take that one, bound as it is.
    const exshell::PublishReport third = publish("v3", "production", 50, key);
    for (const std::string& id : {inside, outside})
        expectOn(id, release_choice::SideOf(id, third.release) < 50 ? "v3" : "v2");
    std::string thirdOutside;
    for (int i = 0; thirdOutside.empty(); ++i) {
        const std::string id = "device-" + std::to_string(i);
        if (release_choice::SideOf(id, third.release) >= 50)
            thirdOutside = id;
    }
    expectOn(thirdOutside, "v2");
    const auto thirdVerified = RunProcess(ExshellPath(), {"verify", tree, "--pubkey", publicKey});
    EXPECT_EQ(thirdVerified.exitCode, 0) << thirdVerified.out;

    // The previous descriptor's binding counts for the devices outside only: with it naming another
    // catalogue (signed all the same), a fresh device outside refuses the catalogue, one inside
    // takes the release.
    std::string descriptor = ReadFile(production / "lua_config.json");
    release_choice::Rollout staged;
    ASSERT_TRUE(release_choice::ReadRollout(descriptor.data(), descriptor.size(), &staged));
    content_format::Descriptor previous;
    ASSERT_TRUE(content_format::ReadDescriptor(staged.previous.data(), staged.previous.size(), &previous,
                                               nullptr, nullptr));
    ASSERT_FALSE(previous.catalogueSha256.empty());
    descriptor.replace(descriptor.find(previous.catalogueSha256), previous.catalogueSha256.size(),
                       std::string(64, '0'));
    std::string secret, ignored;
    ASSERT_TRUE(exshell::ReadSecretKey(key, &secret, &ignored, &error)) << error;
    ASSERT_TRUE(exshell::WriteWholeFile((production / "lua_config.json").string(), descriptor));
    ASSERT_TRUE(exshell::WriteWholeFile(
        (production / "lua_config.json.sig").string(),
        content_signature::SignatureFile(secret, descriptor.data(), descriptor.size())));
    std::string freshInside, freshOutside;
    for (int i = 100; freshInside.empty() || freshOutside.empty(); ++i) {
        const std::string id = "device-" + std::to_string(i);
        (release_choice::SideOf(id, third.release) < 50 ? freshInside : freshOutside) = id;
    }
    expectOn(freshInside, "v3");
    const std::string refused = startDevice(freshOutside, R"(["production"])", publicKey, true);
    EXPECT_NE(refused.find("not the catalogue of the release this device takes"), std::string::npos)
        << refused;
    const auto tampered = RunProcess(ExshellPath(), {"verify", tree, "--pubkey", publicKey});
    EXPECT_NE(tampered.out.find("the previous release's \"catalogue_sha256\" names no previous catalogue"),
              std::string::npos)
        << tampered.out;
}

// A signed promotion as a staged rollout: devices that held production's release take the promoted
// one inside, keep theirs outside, each with its resources, and the tree verifies under the key.
TEST_F(ReleaseCommands, ASignedPromotionToAShareIsFollowedOnBothSides) {
    testing_support::TempDir keys;
    std::string publicKey, error;
    const std::string key = keys.path() + "content.key";
    ASSERT_TRUE(exshell::WriteNewKeyPair(key, &publicKey, &error)) << error;
    publish("v1", "production", -1, key);
    publish("v2", "staging", -1, key);
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {  // the side of each is known only once the release is named
        ids.push_back("device-" + std::to_string(i));
        EXPECT_TRUE(Says(startDevice(ids.back(), R"(["production"])", publicKey), "v1"));
    }
    const auto promoted = RunProcess(ExshellPath(), {"promote", served.path(), "--from", "staging", "--to",
                                                     "production", "--rollout", "50", "--sign-key", key});
    ASSERT_EQ(promoted.exitCode, 0) << promoted.err;
    release_choice::Rollout rollout;
    const std::string descriptor = ReadFile(fs::path(served.path()) / "production/1/lua_config.json");
    ASSERT_TRUE(release_choice::ReadRollout(descriptor.data(), descriptor.size(), &rollout));
    size_t inside = 0;
    for (const std::string& id : ids) {
        const std::string release = release_choice::SideOf(id, rollout.release) < 50 ? "v2" : "v1";
        inside += release == "v2";
        const std::string log = startDevice(id, R"(["production"])", publicKey, true);
        EXPECT_TRUE(Says(log, release)) << id << "\n" << log;
        EXPECT_EQ(deviceFile(id, ".res/ui/name.txt"), release + "\n") << id << "\n" << log;
    }
    EXPECT_GT(inside, 0u);
    EXPECT_LT(inside, ids.size());
    const auto verified = RunProcess(
        ExshellPath(),
        {"verify", (fs::path(served.path()) / "production").string() + "/", "--pubkey", publicKey});
    EXPECT_EQ(verified.exitCode, 0) << verified.out;
}

TEST_F(ReleaseCommands, WhatARolloutCannotDoIsRefused) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* says;
    } cases[] = {
        {{"rollout", served.path(), "--channel", "production", "50"}, 1, "carries a rollout"},
        {{"rollout", served.path(), "101"}, 2, "from 0 to 100"},
        {{"promote", served.path(), "--from", "staging", "--to", "staging"}, 2, "the same channel"},
        {{"promote", served.path(), "--from", "../x", "--to", "production"}, 2, "channel names"},
        {{"promote", served.path(), "--from", "nightly", "--to", "production"}, 1, "holds no release"},
        {{"promote", served.path(), "--from", "staging", "--to", "production", "--rollout", "10"},
         1,
         "there is no previous release"},
        {{"publish", "x.json", "--out", served.path(), "--rollout", "10", "--prune"},
         2,
         "--prune would remove"},
    };
    publish("only", "staging");
    for (const Case& c : cases) {
        const auto r = RunProcess(ExshellPath(), c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.args[0] << " " << c.args.back() << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // publish --rollout over a folder that serves nothing yet has nothing to keep.
    testing_support::TempDir project;
    project.write("scripts/ex/main.lua", "luaprint('x')\n");
    project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"}})");
    exshell::PublishOptions options;
    options.projectFile = project.path() + "content.json";
    options.outDir = served.path();
    options.url = server.url();
    options.channel = "production";
    options.rollout = 10;
    exshell::PublishReport report;
    EXPECT_FALSE(exshell::Publish(options, &report));
    EXPECT_NE(report.error.find("there is no previous release"), std::string::npos) << report.error;
}

}  // namespace
