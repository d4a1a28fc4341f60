// What the content update takes from the boot configuration, handed in as one value by the boot
// before the update steps run, and the observer the update tells of the starts its safe-update
// switches make. Main thread only; the observer is not owned.
#pragma once

#include <string>
#include <vector>

namespace update {

struct Settings {
    std::string luaZipPath;    // the kept script package
    std::string luaDir;        // the script directory, ending in "/"
    std::string resRoot;       // the resource root, ending in "/"
    std::string baseURL;       // the content server's folder of this version, ending in "/"
    std::string luaConfig;     // the descriptor's name under baseURL
    std::string resConfig;     // the catalogue's name under baseURL
    bool luaHot = false;       // the scripts come from the update
    bool luaRollback = false;  // keep the last good package, roll back a failed one
    bool luaOffline = false;   // start with the kept package without the descriptor
    // Keep the script folder while its manifest says it still holds the kept package.
    bool luaKeepUnpacked = false;
    // Update the scripts by the file when the descriptor names their manifest.
    bool luaFiles = false;
    // A 32-byte public key: signed content is required while it is not empty.
    std::string contentKey;
    // init.json's "channels" (empty: channels are off), the one this start follows, and the file
    // of the data folder that keeps a channel chosen for the next start.
    std::vector<std::string> channels;
    std::string channel;
    std::string channelFile;
    // Seconds of engine time one update step's requests may take in all; 0 for no bound.
    double updateDeadline = 0;
    // Every key "content_pubkey" lists (raw, 32 bytes each; contentKey is the first): any of them
    // verifies. Empty means contentKey alone.
    std::vector<std::string> contentKeys;
    // "report_url": where update outcomes are posted; nothing is sent while it is empty.
    std::string reportUrl;
    // The file in the data folder that keeps the reports not yet sent.
    std::string reportQueue;
};

// The settings in force: all empty until the first Configure.
const Settings& CurrentSettings();
void Configure(Settings settings);

class StartEvents {
  public:
    // With "lua_rollback": the package of digest `digest` was replaced by the last good one.
    virtual void rolledBack(const std::string& digest, const std::string& reason) {
        (void)digest;
        (void)reason;
    }
    // With "lua_offline": the start goes on with the kept package of digest `digest`.
    virtual void offlineStart(const std::string& digest) { (void)digest; }

  protected:
    ~StartEvents() = default;
};

// The installed observer, or nullptr (a device installs none).
StartEvents* CurrentStartEvents();
// Installs `events` (nullptr to remove it); it must outlive its use.
void SetStartEvents(StartEvents* events);

}  // namespace update
