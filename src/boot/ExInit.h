// The boot configuration read from "init/init.json". Written only by init() on the main thread.
#pragma once

#include <string>

#include "update/UpdateSettings.h"

class ExInit {
  public:
    static ExInit* Get();

    // Sets the three paths under the writable path, finishes a script install a kill interrupted,
    // creates the script directory and the resource root, then reads "init/init.json". True when
    // the file was found, not empty, parsed as JSON and its root is an object, and a
    // "content_pubkey" it has is base64 of a 32-byte key (else a line says so).
    bool init();
    // What the update steps take of it; the boot hands it to update::Configure after init().
    update::Settings updateSettings() const;

    std::string luaZipPath;        // W + ".lua.zip"
    std::string luaDir;            // W + ".lua/"
    std::string resRoot;           // W + ".res/"
    std::string version;           // "version"
    std::string baseURL;           // "url" + "/" + version + "/"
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

  private:
    ExInit() = default;
};
