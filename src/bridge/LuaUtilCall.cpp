// The "@U" utility commands: file digest, download with a completion event, device identifier,
// leaving, clipboard, restart, the image transform of a file, and the script package's trial
// ("ready", "rollback"), the shell's API level, and the content channel. Main thread only.
#include <string>
#include <vector>

#include "bridge/ExGame.h"
#include "bridge/ExLuaC.h"
#include "kiv/Log.h"
#include "kiv/ShellLevel.h"
#include "kiv/ToString.h"
#include "platform/files/Files.h"
#include "platform/scene/SceneManager.h"
#include "update/ExLuaSource.h"
#include "update/ExUtil.h"
#include "update/ReleaseChoice.h"
#include "update/UpdateSettings.h"

namespace {

// Starts the request; its completion writes the body to `path` and raises "@U","download" with
// the status and the tag, which is all the scripts have to tell several downloads apart. The body
// goes to disk as it arrives, never into memory.
void DownloadFile(const std::string& path, const std::string& url, const std::string& tag) {
    ExUtil::Get()->requestToFile(url, path, [tag](ExUtil::Saved saved) {
        std::string status;
        if (saved == ExUtil::Saved::kNoBody) {
            status = "AccessURLError";
            ExUtil::Get()->logFetchFailure();
        } else if (saved == ExUtil::Saved::kWriteFailed) {
            status = "WriteError";
        }
        ExLuaC::Get()->callLua({"@U", "download", status, tag});
    });
}

// Rewrites the file through the image transform; the transform is its own inverse.
void TransformImageFile(const std::string& path, ExLuaC::ImageTransform transform) {
    host::Files& files = host::Files::Get();
    std::vector<uint8_t> bytes = files.readBytes(path);
    // Nothing read (missing or empty file): writing would only leave an empty file behind.
    if (bytes.empty())
        return;
    transform(bytes.data(), bytes.size());
    files.writeBytes(path, bytes.data(), bytes.size());
}

}  // namespace

std::string ExLuaC::OnLuaUtilCall(const FieldList& fields) {
    Kiv::Log::Verbose(KIV_TAG, "%s %d", "OnLuaUtilCall", static_cast<int>(fields.size()));
    if (fields.size() < 2)
        return "error args count";
    const std::string& command = fields[1];
    if (command == "md5-file") {
        if (fields.size() < 3)
            return "error args count for md5-file";
        return ExUtil::Get()->getFileMD5(fields[2]);
    }
    if (command == "download") {
        if (fields.size() < 5)
            return "error args count for download";
        Kiv::Log::Verbose(KIV_TAG, "%s %s", fields[2].c_str(), fields[3].c_str());
        DownloadFile(fields[2], fields[3], fields[4]);
        return "";
    }
    if (command == "udid")
        return ExUtil::Get()->getDeviceID();
    if (command == "exitApp") {
        ExUtil::Get()->exitApp();
        return "0";
    }
    if (command == "copyString") {
        if (fields.size() == 3)
            ExUtil::Get()->copyString(fields[2]);
        return "0";
    }
    if (command == "quit") {
        host::SceneManager::Get().popToRootScene();
        ExGame::Get()->run();
        return "0";
    }
    if (command == "imageEncryption") {
        ExLuaC::ImageTransform transform = Get()->imageTransform();
        if (!transform)
            return "0";
        if (fields.size() < 3)
            return "error args count for imageEncryption";
        TransformImageFile(fields[2], transform);
        return "0";
    }
    if (command == "ready") {
        ExLuaSource::Get()->markReady();
        return "";
    }
    if (command == "rollback") {
        auto [digest, reason] = ExLuaSource::Get()->lastRollback();
        return digest.empty() ? std::string() : ExLuaC::packCLMsg({digest, reason});
    }
    if (command == "channel") {
        const update::Settings& settings = update::CurrentSettings();
        if (fields.size() < 3)
            return settings.channel;
        std::string why;
        if (!release_choice::KeepChannel(settings.channels, fields[2], settings.channelFile, &why))
            return why;
        return "0";
    }
    if (command == "shell")
        return Kiv::ToString<int>(shell_api::kLevel);
    Kiv::Log::Verbose(KIV_TAG, "invalid operation %s", command.c_str());
    return "";
}
