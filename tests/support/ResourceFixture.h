// A content server on loopback with real resource directories, a fresh writable path, and helpers
// that drive the catalogue through frames of the engine's loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv/MD5Util.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "simulator/log/LogCapture.h"
#include "support/BootConfig.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "support/hooks/TestHooks.h"
#include "update/ContentFormat.h"
#include "update/ExResource.h"
#include "update/ExResourceDir.h"

namespace resource_test {

struct File {
    std::string name;
    std::string content;
};

inline std::string Md5(const std::string& s) {
    return Kiv::MD5Util::Encode(s.data(), static_cast<uint32_t>(s.size()));
}

// Steps frames until `done` holds; the cap is real time, for I/O that never arrives.
inline bool Pump(const std::function<bool()>& done, double capSeconds = 30) {
    return testing_support::PumpUntil(done, capSeconds);
}

class ResourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::ResetEngine();
        host::TestHooks::ResetResourceCatalogue();
        server = std::make_unique<testing_support::HttpTestServer>(tmp.path() + "server/");
        tmp.write("server/.keep", "");
        ASSERT_TRUE(server->start());
        tmp.write("pkg/init/init.json",
                  "{\"url\":\"" + server->url() +
                      "\",\"version\":\"v1\",\"res_config\":\"res.json\",\"res_hot\":true}");
        host::Files::Get().setPackageRoot(tmp.path() + "pkg/");
        host::Files::Get().setWritablePath(tmp.path() + "home/");
        ASSERT_TRUE(testing_support::ConfigureFromInit());
    }

    void TearDown() override {
        // Let every response in flight arrive before the directories go.
        Pump([] { return host::HttpClient::Get().pending() == 0; });
        host::TestHooks::ResetResourceCatalogue();
        server->stop();
    }

    // The catalogue under the base URL; `body` is the JSON text after "url".
    void publishCatalogue(const std::string& members) {
        tmp.write("server/v1/res.json", "{\"url\":\"" + server->url("/res/") + "\"" + members + "}");
    }

    // A directory on the server: its "version", its "lists" (unless `lists` is given) and files.
    void publishDir(const std::string& dir, int version, const std::vector<File>& files,
                    const std::string* lists = nullptr) {
        std::vector<content_format::ListsEntry> entries;
        for (const File& f : files) {
            entries.push_back({f.name, Md5(f.content)});
            tmp.write("server/res/" + dir + "/" + f.name, f.content);
        }
        const std::string folder = "server/res/" + dir + "/";
        tmp.write(folder + content_format::kVersionFile, content_format::WriteVersion(version));
        tmp.write(folder + content_format::kListsFile,
                  lists ? *lists : content_format::WriteLists(version, entries));
    }

    std::string local(const std::string& dir, const std::string& name) const {
        return tmp.path() + "home/.res/" + dir + "/" + name;
    }
    std::string readLocal(const std::string& dir, const std::string& name) const {
        return tmp.read("home/.res/" + dir + "/" + name);
    }
    std::string remotePath(const std::string& dir, const std::string& name) const {
        return "/res/" + dir + "/" + name;
    }

    // Runs ExResource::init to its completion.
    bool startCatalogue() {
        int result = -1;
        ExResource::Get()->init([&result](bool ok) { result = ok ? 1 : 0; });
        EXPECT_TRUE(Pump([&] { return result >= 0; }));
        return result == 1;
    }

    // Runs the preload chain until it hands out "ok" or "error"; returns every text it gave.
    std::vector<std::string> preload() {
        auto texts = std::make_shared<std::vector<std::string>>();
        ExResource::Get()->preload([texts](std::string t) { texts->push_back(t); });
        EXPECT_TRUE(
            Pump([&] { return !texts->empty() && (texts->back() == "ok" || texts->back() == "error"); }));
        return *texts;
    }

    // True while a directory of the game is still checking or downloading.
    static bool busy(int game) {
        ExResource* res = ExResource::Get();
        for (int d : res->game(game).directories) {
            ExResourceDir* dir = res->directory(d);
            if (dir->preloading() || (dir->loading() && dir->getState() == ExResourceDir::kIdle))
                return true;
        }
        return false;
    }

    void loadGame(int game) {
        ExResource::Get()->tryLoadGame(game);
        EXPECT_TRUE(Pump([game] { return !busy(game); }));
    }

    // What a new process of the game sees: an empty catalogue over the same files on disk.
    void newProcess() {
        Pump([] { return host::HttpClient::Get().pending() == 0; });
        host::TestHooks::ResetResourceCatalogue();
        ASSERT_TRUE(testing_support::ConfigureFromInit());
        server->resetCounts();
    }

    ExResourceDir* dir(size_t index) const { return ExResource::Get()->directory(index); }

    testing_support::TempDir tmp;
    std::unique_ptr<testing_support::HttpTestServer> server;
    host::LogCapture log;
};

}  // namespace resource_test
