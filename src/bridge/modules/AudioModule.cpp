/*
 * Plays effects and music for the scripts and remembers what it started, so that the sound and
 * music switches can act on it later. The script functions pass their arguments to the Audio
 * singleton, which drives the audio engine and keeps effect ids in a list and the music as one id
 * plus its path. Scripts can call none of this until tolua_register_audio_modle has run on their
 * Lua state.
 */
#include "bridge/modules/AudioModule.h"

#include <algorithm>

#include "bridge/modules/ModuleArgs.h"
#include "platform/audio/AudioEngine.h"

namespace {

// Effects and music share this level. Switched-off effects drop to kOffVolume, while switched-off
// music is stopped instead.
constexpr float kOnVolume = 0.7f;
constexpr float kOffVolume = 0.0f;

std::deque<int> g_sounds;
int g_musicId = -1;

host::AudioEngine& Engine() {
    return host::AudioEngine::Get();
}

// An id that is not listed changes nothing, so stopSound may name an effect that has already
// ended.
void RemoveFirst(int id) {
    auto it = std::find(g_sounds.begin(), g_sounds.end(), id);
    if (it != g_sounds.end())
        g_sounds.erase(it);
}

// Plays once at full volume (every play asks for that, with no profile), the caller sets the rest.
int PlayOnce(const std::string& path) {
    return Engine().play2d(path, false, 1.0f, nullptr);
}

}  // namespace

const std::deque<int>& AudioSoundList() {
    return g_sounds;
}
int AudioMusicId() {
    return g_musicId;
}

Audio* Audio::Get() {
    static Audio* instance = new Audio;
    return instance;
}

int Audio::playSound(const std::string& path, bool loop) {
    int id = PlayOnce(path);
    if (loop)
        Engine().setLoop(id, true);
    // With sound off the effect still runs, silent and listed, so enableSound(true) can make it
    // audible partway through.
    Engine().setVolume(id, soundEnabled ? kOnVolume : kOffVolume);
    g_sounds.push_back(id);
    // Takes out an effect that ends by itself, so later volume changes and stops do not name a
    // finished id.
    Engine().setFinishCallback(id, [](int finished, const std::string&) { RemoveFirst(finished); });
    return id;
}

void Audio::stopSound(unsigned id) {
    // This is -1, the id of a failed play, as an unsigned: a script that passes -1 arrives here
    // with 4294967295, and nothing is stopped.
    if (id == 0xFFFFFFFFu)
        return;
    Engine().stop(static_cast<int>(id));
    RemoveFirst(static_cast<int>(id));
}

void Audio::enableSound(bool on) {
    if (on == soundEnabled)
        return;
    soundEnabled = on;
    for (int id : g_sounds)
        Engine().setVolume(id, on ? kOnVolume : kOffVolume);
}

void Audio::stopAllSounds() {
    for (int id : g_sounds)
        Engine().stop(id);
    g_sounds.clear();
}

void Audio::playMusic(const std::string& path, bool loop) {
    // Stored before the switch is tested, so music asked for while music is off starts at
    // enableMusic(true).
    musicFile = path;
    if (!musicEnabled)
        return;
    g_musicId = PlayOnce(path);
    Engine().setLoop(g_musicId, loop);
    Engine().setVolume(g_musicId, kOnVolume);
}

void Audio::stopMusic() {
    Engine().stop(g_musicId);
    g_musicId = -1;
    // Here stopMusic differs from enableMusic(false), which keeps the path: after stopMusic,
    // switching music off and on starts nothing.
    musicFile.clear();
}

void Audio::enableMusic(bool on) {
    if (on == musicEnabled)
        return;
    musicEnabled = on;
    if (!on) {
        Engine().stop(g_musicId);
        g_musicId = -1;
        return;
    }
    if (musicFile.empty())
        return;
    // The loop choice of the call that set the music is not kept: it comes back once.
    g_musicId = PlayOnce(musicFile);
    Engine().setVolume(g_musicId, kOnVolume);
}

namespace {

using modules::CheckText;

int ex_audio_playSound(lua_State* L) {
    Audio* a = Audio::Get();
    std::string path = CheckText(L, 1, "ex_audio_playSound", "path");
    // A missing loop flag reads as false, but in Lua only nil and false are false, so passing 0
    // loops the effect.
    lua_pushinteger(L, a->playSound(path, lua_toboolean(L, 2)));
    return 1;
}

int ex_audio_stopAll(lua_State*) {
    Audio* a = Audio::Get();
    a->stopAllSounds();
    a->stopMusic();
    return 0;
}

int ex_audio_playMusic(lua_State* L) {
    Audio* a = Audio::Get();
    std::string path = CheckText(L, 1, "ex_audio_playMusic", "path");
    a->playMusic(path, lua_toboolean(L, 2));
    return 0;
}

int ex_audio_stopSound(lua_State* L) {
    Audio* a = Audio::Get();
    // A missing or non-numeric id would read as 0 and stop an unrelated effect.
    if (!lua_isnumber(L, 1))
        return modules::ArgError(L, 1, "ex_audio_stopSound", "sound id");
    a->stopSound(static_cast<unsigned>(lua_tointeger(L, 1)));
    return 0;
}

int ex_audio_stopMusic(lua_State*) {
    Audio::Get()->stopMusic();
    return 0;
}

int ex_audio_enableSound(lua_State* L) {
    Audio::Get()->enableSound(lua_toboolean(L, 1));
    return 0;
}

int ex_audio_enableMusic(lua_State* L) {
    Audio::Get()->enableMusic(lua_toboolean(L, 1));
    return 0;
}

int ex_audio_pauseAudio(lua_State*) {
    Audio::Get();
    // Acts on the whole engine, effects and music alike, and leaves the switches, the list and the
    // music id as they are.
    Engine().pauseAll();
    return 0;
}

int ex_audio_resumeAudio(lua_State*) {
    Audio::Get();
    Engine().resumeAll();
    return 0;
}

int ex_audio_preloadSound(lua_State* L) {
    Audio::Get();
    Engine().preload(CheckText(L, 1, "ex_audio_preloadSound", "path"));
    return 0;
}

int ex_audio_unloadSound(lua_State* L) {
    Audio::Get();
    Engine().uncache(CheckText(L, 1, "ex_audio_unloadSound", "path"));
    return 0;
}

}  // namespace

int tolua_register_audio_modle(lua_State* L) {
    static const luaL_Reg functions[] = {
        {"ex_audio_playSound", ex_audio_playSound},     {"ex_audio_stopAll", ex_audio_stopAll},
        {"ex_audio_playMusic", ex_audio_playMusic},     {"ex_audio_stopSound", ex_audio_stopSound},
        {"ex_audio_stopMusic", ex_audio_stopMusic},     {"ex_audio_enableSound", ex_audio_enableSound},
        {"ex_audio_enableMusic", ex_audio_enableMusic}, {"ex_audio_pauseAudio", ex_audio_pauseAudio},
        {"ex_audio_resumeAudio", ex_audio_resumeAudio}, {"ex_audio_preloadSound", ex_audio_preloadSound},
        {"ex_audio_unloadSound", ex_audio_unloadSound},
    };
    for (const auto& f : functions) {
        lua_pushcclosure(L, f.func, 0);
        lua_setfield(L, LUA_GLOBALSINDEX, f.name);
    }
    return 1;
}
