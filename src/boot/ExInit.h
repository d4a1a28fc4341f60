// The boot configuration read from "init/init.json". Written only by init() on the main thread.
#pragma once

#include <string>
#include <vector>

#include "update/UpdateSettings.h"

namespace host {
class TestHooks;
}

class ExInit {
  public:
    static ExInit* Get();

    // Sets the three paths under the writable path, finishes a script install a kill interrupted,
    // creates the script directory and the resource root, then reads "init/init.json". True when
    // the file was found, not empty, parsed as JSON and its root is an object, and a
    // "content_pubkey" it has is base64 of a 32-byte key and "channels", when given, is a list of
    // channel names (else a line says so).
    bool init();
    // What the update steps take of it; the boot hands it to update::Configure after init().
    update::Settings updateSettings() const;

    std::string luaZipPath;        // W + ".lua.zip"
    std::string luaDir;            // W + ".lua/"
    std::string resRoot;           // W + ".res/"
    std::string version;           // "version"
    std::string baseURL;           // "url" + "/" + version + "/" ("url" + "/" + channel + "/" + ...)
    std::string luaConfig;         // "lua_config"
    std::string resConfig;         // "res_config"
    bool luaHot = false;           // "lua_hot"
    bool resHot = false;           // "res_hot"
    bool imgEnc = false;           // "img_enc"
    bool luaRollback = false;      // "lua_rollback": keep the last good package, roll back a failed one
    bool luaOffline = false;       // "lua_offline": start with the kept package without the descriptor
    bool luaKeepUnpacked = false;  // "lua_keep_unpacked": no rebuild of a script folder that matches
    bool luaFiles = false;         // "lua_files": update the scripts by the file
    // "content_pubkey" decoded (32 bytes): signed content is required while it is not empty.
    std::string contentKey;
    std::vector<std::string> channels;  // "channels": the names this build may follow; empty: off
    std::string channel;                // the one this start follows ("" while channels are off)
    std::string channelFile;            // W + ".channel": the channel kept for the next start
    double updateDeadline = 0;          // "update_deadline" when a positive number, else 0 (none)
    // Every key of a "content_pubkey" array (contentKey is the first); empty for a single key.
    std::vector<std::string> contentKeys;
    std::string reportUrl;    // "report_url"
    std::string reportQueue;  // W + ".reports"

  private:
    friend class host::TestHooks;
    ExInit() = default;
    // Back to the first-use state: the instance lives for the process, and a value an earlier
    // start read stays where a later file lacks the key.
    void resetForTests();
};
