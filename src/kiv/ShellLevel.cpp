#include "kiv/ShellLevel.h"

namespace shell_api {

namespace {

constexpr Kind C = Kind::kCommand;
constexpr Kind M = Kind::kModuleFunction;
constexpr Kind E = Kind::kEngineBinding;

// clang-format off
constexpr Entry kEntries[] = {
    {C, "@U,md5-file", 1}, {C, "@U,download", 1}, {C, "@U,udid", 1}, {C, "@U,exitApp", 1},
    {C, "@U,copyString", 1}, {C, "@U,quit", 1}, {C, "@U,imageEncryption", 1}, {C, "@U,ready", 1},
    {C, "@U,rollback", 1}, {C, "@U,shell", 2}, {C, "@U,channel", 3},
    {C, "@S,connect", 1}, {C, "@S,send", 1}, {C, "@S,close", 1},
    {C, "@R,load", 1}, {C, "@R,get%", 1}, {C, "@R,preload", 1},

    {M, "ex_audio_playSound", 1}, {M, "ex_audio_stopAll", 1}, {M, "ex_audio_playMusic", 1},
    {M, "ex_audio_stopSound", 1}, {M, "ex_audio_stopMusic", 1}, {M, "ex_audio_enableSound", 1},
    {M, "ex_audio_enableMusic", 1}, {M, "ex_audio_pauseAudio", 1}, {M, "ex_audio_resumeAudio", 1},
    {M, "ex_audio_preloadSound", 1}, {M, "ex_audio_unloadSound", 1},
    {M, "ex_node_scheduleOnce", 1}, {M, "ex_node_schedule", 1}, {M, "ex_node_unschedule", 1},
    {M, "dbf_loadData", 1}, {M, "dbf_loadDragonbonesData", 1}, {M, "dbf_loadTextureAtlasData", 1},
    {M, "dbf_buildArmatureDisplay", 1}, {M, "dbf_playAnimation", 1}, {M, "dbf_stopAnimation", 1},
    {M, "dbf_clear", 1}, {M, "dbf_clearFactory", 1}, {M, "dbf_clearObjectPool", 1},
    {M, "dbf_dispose", 1},

    {E, "runningScene", 1}, {E, "frameSize", 1}, {E, "designSize", 1}, {E, "writablePath", 1},
    {E, "newScene", 1}, {E, "newLayer", 1}, {E, "newNode", 1}, {E, "newSprite", 1},
    {E, "newLabel", 1}, {E, "runScene", 1}, {E, "replaceScene", 1},
    {E, "addChild", 1}, {E, "removeChild", 1}, {E, "removeFromParent", 1}, {E, "parent", 1},
    {E, "children", 1}, {E, "setPosition", 1}, {E, "getPosition", 1}, {E, "setScale", 1},
    {E, "getScale", 1}, {E, "setVisible", 1}, {E, "isVisible", 1}, {E, "setAnchorPoint", 1},
    {E, "getAnchorPoint", 1}, {E, "contentSize", 1}, {E, "typeName", 1}, {E, "setName", 1},
    {E, "getName", 1}, {E, "setText", 1}, {E, "getText", 1},
};
// clang-format on

}  // namespace

const Entry* Entries(size_t* count) {
    *count = sizeof kEntries / sizeof kEntries[0];
    return kEntries;
}

const Entry* Find(Kind kind, const std::string& name) {
    for (const Entry& e : kEntries) {
        if (e.kind == kind && name == e.name)
            return &e;
    }
    return nullptr;
}

bool IsFamily(const std::string& key) {
    return key == "@U" || key == "@S" || key == "@R" || key == kForwardedFamily;
}

bool Offers(int level, Kind kind, const std::string& name) {
    if (kind == Kind::kCommand && name.rfind(std::string(kForwardedFamily) + ",", 0) == 0)
        return true;
    const Entry* e = Find(kind, name);
    return e && e->since <= level;
}

}  // namespace shell_api
