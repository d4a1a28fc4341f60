#include "boot/ExInit.h"

#include <rapidjson/document.h>

#include "kiv/Json.h"
#include "kiv/Log.h"
#include "platform/files/Files.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/Signature.h"

ExInit* ExInit::Get() {
    static ExInit* instance = new ExInit();
    return instance;
}

namespace {

void ApplyFlag(const rapidjson::Value& root, const char* key, bool& flag) {
    auto it = root.FindMember(key);
    if (it != root.MemberEnd() && it->value.IsBool())
        flag = it->value.IsTrue();
}

// Text up to the first NUL, as the configuration's consumers take it.
bool ApplyText(const rapidjson::Value& root, const char* key, std::string& field) {
    auto it = root.FindMember(key);
    if (it == root.MemberEnd() || !it->value.IsString())
        return false;
    field = it->value.GetString();
    return true;
}

}  // namespace

bool ExInit::init() {
    host::Files& files = host::Files::Get();
    std::string w = files.writablePath();
    if (!w.empty() && w.back() != '/')
        w += '/';
    luaDir = w + ".lua/";
    luaZipPath = w + ".lua.zip";
    resRoot = w + ".res/";
    // Before the folder is made: a kill inside the swap may have left it missing for a moment.
    ExLuaSource::TidyInterruptedInstall(luaDir);
    files.createDirectory(luaDir);
    files.createDirectory(resRoot);

    std::string text = files.readText("init/init.json");
    if (text.empty())
        return false;
    rapidjson::Document doc;
    Kiv::ParseJson(&doc, text.c_str());
    // A root that is not an object carries none of the keys the start needs: treat it as broken.
    if (doc.HasParseError() || !doc.IsObject())
        return false;

    ApplyFlag(doc, content_format::kInitLuaHot, luaHot);
    ApplyFlag(doc, content_format::kInitImgEnc, imgEnc);
    ApplyText(doc, content_format::kInitVersion, version);
    std::string url;
    if (ApplyText(doc, content_format::kInitUrl, url))
        baseURL = url + "/" + version + "/";
    ApplyFlag(doc, content_format::kInitResHot, resHot);
    ApplyText(doc, content_format::kInitLuaConfig, luaConfig);
    ApplyText(doc, content_format::kInitResConfig, resConfig);
    // Off unless this file turns them on, also when an earlier read turned them on.
    luaRollback = false;
    luaOffline = false;
    luaKeepUnpacked = false;
    luaFiles = false;
    ApplyFlag(doc, content_format::kInitLuaRollback, luaRollback);
    ApplyFlag(doc, content_format::kInitLuaOffline, luaOffline);
    ApplyFlag(doc, content_format::kInitLuaKeepUnpacked, luaKeepUnpacked);
    ApplyFlag(doc, content_format::kInitLuaFiles, luaFiles);

    // Read afresh at every start, so a configuration without the key never inherits one.
    contentKey.clear();
    auto key = doc.FindMember(content_format::kInitContentKey);
    if (key != doc.MemberEnd()) {
        // A key that cannot be read must not quietly turn the checks off.
        std::string decoded;
        if (!key->value.IsString() ||
            !content_signature::FromBase64(std::string(key->value.GetString(), key->value.GetStringLength()),
                                           content_signature::kPublicKeyBytes, &decoded)) {
            Kiv::Log::Error(KIV_TAG, "init.json: content_pubkey is not base64 of a 32-byte public key");
            return false;
        }
        contentKey = std::move(decoded);
    }
    return true;
}

update::Settings ExInit::updateSettings() const {
    update::Settings s;
    s.luaZipPath = luaZipPath;
    s.luaDir = luaDir;
    s.resRoot = resRoot;
    s.baseURL = baseURL;
    s.luaConfig = luaConfig;
    s.resConfig = resConfig;
    s.luaHot = luaHot;
    s.luaRollback = luaRollback;
    s.luaOffline = luaOffline;
    s.luaKeepUnpacked = luaKeepUnpacked;
    s.luaFiles = luaFiles;
    s.contentKey = contentKey;
    return s;
}
