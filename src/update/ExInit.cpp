#include "update/ExInit.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "kiv/Log.h"
#include "platform/files/Files.h"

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
    files.createDirectory(luaDir);
    files.createDirectory(resRoot);

    // The start then shows only error 1, so the log says why: a slip in a hand-edited file is
    // the usual cause.
    std::string text = files.readText("init/init.json");
    if (text.empty()) {
        Kiv::Log::Error(KIV_TAG, "init/init.json is missing or empty");
        return false;
    }
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError()) {
        Kiv::Log::Error(KIV_TAG, "init/init.json is not JSON: %s (at byte %zu)",
                        rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset());
        return false;
    }
    // A root that is not an object carries none of the keys the start needs: treat it as broken.
    if (!doc.IsObject()) {
        Kiv::Log::Error(KIV_TAG, "init/init.json is not a JSON object");
        return false;
    }

    ApplyFlag(doc, "lua_hot", luaHot);
    ApplyFlag(doc, "img_enc", imgEnc);
    ApplyText(doc, "version", version);
    std::string url;
    if (ApplyText(doc, "url", url))
        baseURL = url + "/" + version + "/";
    ApplyFlag(doc, "res_hot", resHot);
    ApplyText(doc, "lua_config", luaConfig);
    ApplyText(doc, "res_config", resConfig);
    return true;
}
