#include "boot/ExInit.h"

#include <rapidjson/document.h>

#include "kiv/Json.h"
#include "kiv/Log.h"
#include "platform/files/Files.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/ReleaseChoice.h"
#include "update/Signature.h"

ExInit* ExInit::Get() {
    static ExInit* instance = new ExInit();
    return instance;
}

void ExInit::resetForTests() {
    *this = ExInit();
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

// "channels": a non-empty list of channel names. False for anything else, which must not quietly
// send the build to another release than the one it was made to follow.
// "update_deadline" when it is a number above 0, else 0 (none).
double ReadDeadline(const rapidjson::Value& root) {
    auto deadline = root.FindMember(content_format::kInitUpdateDeadline);
    if (deadline != root.MemberEnd() && deadline->value.IsNumber() && deadline->value.GetDouble() > 0)
        return deadline->value.GetDouble();
    return 0;
}

// "content_pubkey": one key, or an array of keys any of which verifies (`keys`, with `key` the
// first). Both empty without the member; false, logged, for a key that cannot be read.
bool ReadContentKeys(const rapidjson::Value& root, std::string* contentKey,
                     std::vector<std::string>* contentKeys) {
    contentKey->clear();
    contentKeys->clear();
    auto key = root.FindMember(content_format::kInitContentKey);
    if (key == root.MemberEnd())
        return true;
    // A key that cannot be read must not quietly turn the checks off. An array lists keys any of
    // which verifies, so a team can rotate its key.
    auto decode = [](const rapidjson::Value& v, std::string* raw) {
        return v.IsString() && content_signature::FromBase64(std::string(v.GetString(), v.GetStringLength()),
                                                             content_signature::kPublicKeyBytes, raw);
    };
    std::string decoded;
    if (key->value.IsArray() && !key->value.Empty()) {
        for (rapidjson::SizeType i = 0; i < key->value.Size(); ++i) {
            if (!decode(key->value[i], &decoded)) {
                Kiv::Log::Error(KIV_TAG,
                                "init.json: content_pubkey[%u] is not base64 of a 32-byte public key",
                                static_cast<unsigned>(i));
                return false;
            }
            contentKeys->push_back(decoded);
        }
        *contentKey = contentKeys->front();
        return true;
    }
    if (!decode(key->value, &decoded)) {
        Kiv::Log::Error(KIV_TAG, "init.json: content_pubkey is not base64 of a 32-byte public key");
        return false;
    }
    *contentKey = std::move(decoded);
    return true;
}

bool ReadChannels(const rapidjson::Value& root, std::vector<std::string>* channels) {
    channels->clear();
    auto it = root.FindMember(content_format::kInitChannels);
    if (it == root.MemberEnd())
        return true;
    if (!it->value.IsArray() || it->value.Empty())
        return false;
    for (const auto& v : it->value.GetArray()) {
        if (!v.IsString() || !release_choice::IsChannelName(std::string(v.GetString(), v.GetStringLength())))
            return false;
        channels->emplace_back(v.GetString(), v.GetStringLength());
    }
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
    reportQueue = w + ".reports";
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
    channelFile = w + release_choice::kChannelFile;
    if (!ReadChannels(doc, &channels)) {
        Kiv::Log::Error(KIV_TAG, "init.json: channels is not a list of channel names");
        return false;
    }
    channel = release_choice::ChannelFor(channels, channelFile);
    std::string url;
    if (ApplyText(doc, content_format::kInitUrl, url))
        baseURL = url + "/" + release_choice::ReleaseFolder(channel, version);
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
    reportUrl.clear();
    ApplyText(doc, content_format::kInitReportUrl, reportUrl);

    updateDeadline = ReadDeadline(doc);

    ApplyFlag(doc, content_format::kInitLuaFiles, luaFiles);

    // Read afresh at every start, so a configuration without the key never inherits one.
    return ReadContentKeys(doc, &contentKey, &contentKeys);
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
    s.channels = channels;
    s.channel = channel;
    s.channelFile = channelFile;
    s.updateDeadline = updateDeadline;
    s.contentKeys = contentKeys;
    s.reportUrl = reportUrl;
    s.reportQueue = reportQueue;
    return s;
}
