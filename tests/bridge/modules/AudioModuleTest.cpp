/*
 * Runs short Lua scripts through the eleven ex_audio_ functions, then checks both the audio
 * engine's plays and the module's own record: the list of effect ids, the current music id and the
 * remembered music file. That record and the two on/off switches outlive a test, so the fixture
 * puts them back before each one. Sounds are silent WAV files of known length, written to a
 * temporary package root. Tests step engine time past those lengths to see what ends by itself.
 * Effects and music behave differently when off: an effect plays on at volume 0, while music is
 * stopped and later started anew.
 */
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/modules/AudioModule.h"
#include "platform/audio/AudioEngine.h"
#include "platform/files/Files.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/core/FrameStepper.h"
#include "support/LuaRun.h"
#include "support/TestSupport.h"

namespace {

using host::AudioEngine;
using testing_support::LuaNumber;
using testing_support::RunLua;

// Builds a mono, 16-bit, 8000 Hz WAV of pure silence. Wav(0.5) has 4000 samples, so 8000 data
// bytes after a 44-byte header.
std::string Wav(double seconds) {
    const int rate = 8000;
    uint32_t bytes = static_cast<uint32_t>(seconds * rate) * 2;
    // WAV numbers are stored low byte first: le(8000, 2) gives the bytes 40 1F in hex.
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s.push_back(char((v >> (8 * i)) & 0xFF));
        return s;
    };
    // The RIFF size leaves out its own first 8 bytes, so it is the remaining 36 header bytes plus
    // the data: 8036 for half a second. The rate is doubled for bytes per second because a sample
    // takes 2 bytes.
    return "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
           le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(bytes, 4) + std::string(bytes, '\0');
}

// Gives -1 for an id the engine no longer plays, which keeps a finished play apart from a muted
// one at 0.
float Volume(int id) {
    AudioEngine::PlayInfo info;
    return AudioEngine::Get().playInfo(id, &info) ? info.volume : -1.0f;
}

// False also covers an id that is not playing, so a false result alone does not show that the play
// exists.
bool Loops(int id) {
    AudioEngine::PlayInfo info;
    return AudioEngine::Get().playInfo(id, &info) && info.loop;
}

// Copies the ids into a vector so that tests compare order and duplicates as well as content.
std::vector<int> List() {
    return {AudioSoundList().begin(), AudioSoundList().end()};
}

class AudioModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lengths matter to the tests: the click ends within 0.6 s, the bell after 2 s and the
        // theme after 3 s.
        dir.write("sfx/click.wav", Wav(0.5));
        dir.write("sfx/bell.wav", Wav(2));
        dir.write("music/theme.wav", Wav(3));
        // Keeps the 44-byte header and 16 bytes of data, though the header promises 16000, so the
        // file exists but cannot be played.
        dir.write("sfx/broken.wav", Wav(1).substr(0, 60));
        host::Files::Get().setPackageRoot(dir.path());
        // Registration comes first because the reset script below calls these functions. The
        // engine is ended after that script, so no play from an earlier test remains on either
        // side.
        tolua_register_audio_modle(host::ScriptEngine::Get()->state());
        // Back to the start values the process begins with.
        ASSERT_EQ(RunLua("ex_audio_stopAll() ex_audio_enableSound(true) ex_audio_enableMusic(true)"), "nil");
        AudioEngine::Get().end();
    }
    void TearDown() override { AudioEngine::Get().end(); }
    // Engine time in frames of 1/60 s; the engine follows through its scheduler hook.
    void Advance(double seconds) { host::AdvanceSeconds(seconds); }
    testing_support::TempDir dir;
};

TEST_F(AudioModuleTest, RegistersElevenGlobalFunctions) {
    // A missing function makes the assert raise, and RunLua then returns the error text instead of
    // "nil".
    for (const char* name :
         {"ex_audio_playSound", "ex_audio_stopAll", "ex_audio_playMusic", "ex_audio_stopSound",
          "ex_audio_stopMusic", "ex_audio_enableSound", "ex_audio_enableMusic", "ex_audio_pauseAudio",
          "ex_audio_resumeAudio", "ex_audio_preloadSound", "ex_audio_unloadSound"})
        EXPECT_EQ(RunLua(std::string("assert(type(") + name + ") == 'function')"), "nil") << name;
}

TEST_F(AudioModuleTest, LoopingEffectPlayedWhileSoundIsOffBecomesAudible) {
    // The id goes into a Lua global so that LuaNumber can read it back for the engine checks.
    ASSERT_EQ(RunLua("ex_audio_enableSound(false) id = ex_audio_playSound('sfx/click.wav', true)"), "nil");
    int id = static_cast<int>(LuaNumber("id"));
    ASSERT_GE(id, 0);
    EXPECT_TRUE(Loops(id));
    EXPECT_FLOAT_EQ(Volume(id), 0.0f);
    // Lua truth: 0 and "" are true, nil and false are not.
    ASSERT_EQ(
        RunLua("a = ex_audio_playSound('sfx/click.wav', 0) b = ex_audio_playSound('sfx/click.wav', nil)"),
        "nil");
    EXPECT_TRUE(Loops(static_cast<int>(LuaNumber("a"))));
    EXPECT_FALSE(Loops(static_cast<int>(LuaNumber("b"))));
    // Both extra plays are stopped so that the final list holds just the first looping one.
    ASSERT_EQ(RunLua("ex_audio_stopSound(a) ex_audio_stopSound(b)"), "nil");
    Advance(2);  // plays silently, and goes on looping
    EXPECT_FLOAT_EQ(Volume(id), 0.0f);
    ASSERT_EQ(RunLua("ex_audio_enableSound(true)"), "nil");
    // The same id turns audible: switching on raises the volume of the running play and does not
    // start another.
    EXPECT_FLOAT_EQ(Volume(id), 0.7f);
    EXPECT_EQ(List(), std::vector<int>{id});
}

TEST_F(AudioModuleTest, EnablingSoundTwiceDoesNothing) {
    ASSERT_EQ(RunLua("id = ex_audio_playSound('sfx/bell.wav')"), "nil");
    int id = static_cast<int>(LuaNumber("id"));
    // 0.25 differs from both levels the switch sets, 0 and 0.7, so a needless rewrite of the
    // volume would show.
    AudioEngine::Get().setVolume(id, 0.25f);  // a change the switch must not undo when it does not move
    ASSERT_EQ(RunLua("ex_audio_enableSound(true)"), "nil");
    EXPECT_FLOAT_EQ(Volume(id), 0.25f);
}

TEST_F(AudioModuleTest, EffectEndingByItselfLeavesTheList) {
    ASSERT_EQ(RunLua("short = ex_audio_playSound('sfx/click.wav') long = ex_audio_playSound('sfx/bell.wav')"),
              "nil");
    int shortId = static_cast<int>(LuaNumber("short")), longId = static_cast<int>(LuaNumber("long"));
    EXPECT_EQ(List(), (std::vector<int>{shortId, longId}));
    // 0.6 s is past the 0.5 s click but not the 2 s bell, so one id leaves and the other stays.
    Advance(0.6);
    EXPECT_EQ(List(), std::vector<int>{longId});
    ASSERT_EQ(RunLua("ex_audio_enableSound(false)"), "nil");
    EXPECT_FLOAT_EQ(Volume(longId), 0.0f);
    // The bell has now run 2.6 s of its 2 s, which shows that a muted effect also ends and leaves
    // the list.
    Advance(2);
    EXPECT_TRUE(List().empty());
}

TEST_F(AudioModuleTest, StopSound) {
    ASSERT_EQ(RunLua("a = ex_audio_playSound('sfx/bell.wav', true) b = ex_audio_playSound('sfx/bell.wav')"
                     " ex_audio_playMusic('music/theme.wav', true)"),
              "nil");
    int a = static_cast<int>(LuaNumber("a")), b = static_cast<int>(LuaNumber("b"));
    int music = AudioMusicId();
    ASSERT_GE(music, 0);
    // -1 is what a failed play returns, so scripts may pass it here; all three plays must go on.
    EXPECT_EQ(RunLua("ex_audio_stopSound(-1)"), "nil");
    EXPECT_EQ(AudioEngine::Get().plays().size(), 3u);
    EXPECT_EQ(RunLua("ex_audio_stopSound(a)"), "nil");
    EXPECT_FALSE(AudioEngine::Get().isPlaying(a));
    EXPECT_EQ(List(), std::vector<int>{b});
    // The music id stops the music, and the module still holds the old id.
    EXPECT_EQ(RunLua("ex_audio_stopSound(" + std::to_string(music) + ")"), "nil");
    EXPECT_FALSE(AudioEngine::Get().isPlaying(music));
    EXPECT_EQ(AudioMusicId(), music);
    EXPECT_EQ(List(), std::vector<int>{b});
}

TEST_F(AudioModuleTest, UnplayableEffectIsListedAsMinusOne) {
    ASSERT_EQ(
        RunLua("bad = ex_audio_playSound('sfx/broken.wav') none = ex_audio_playSound('sfx/none.wav', true)"),
        "nil");
    EXPECT_EQ(LuaNumber("bad"), -1);
    EXPECT_EQ(LuaNumber("none"), -1);
    // Failed plays are listed too, one entry per call, so -1 can appear twice. stopSound(-1)
    // leaves them there, and stopAll empties the list.
    EXPECT_EQ(List(), (std::vector<int>{-1, -1}));
    ASSERT_EQ(RunLua("ex_audio_stopSound(-1)"), "nil");
    EXPECT_EQ(List().size(), 2u);
    ASSERT_EQ(RunLua("ex_audio_stopAll()"), "nil");
    EXPECT_TRUE(List().empty());
}

TEST_F(AudioModuleTest, MusicSetWhileOffPlaysOnceWhenSwitchedOn) {
    // With music off, the call stores the file name but starts no play, so the id stays -1.
    ASSERT_EQ(RunLua("ex_audio_enableMusic(false) ex_audio_playMusic('music/theme.wav', true)"), "nil");
    EXPECT_EQ(AudioMusicId(), -1);
    EXPECT_TRUE(AudioEngine::Get().plays().empty());
    EXPECT_EQ(Audio::Get()->musicFile, "music/theme.wav");
    ASSERT_EQ(RunLua("ex_audio_enableMusic(true)"), "nil");
    int music = AudioMusicId();
    ASSERT_GE(music, 0);
    // The script asked for looping, but switching on starts the stored file without it. After 3.1
    // s the 3 s theme has therefore ended.
    EXPECT_FALSE(Loops(music));
    EXPECT_FLOAT_EQ(Volume(music), 0.7f);
    Advance(3.1);
    EXPECT_FALSE(AudioEngine::Get().isPlaying(music));
}

TEST_F(AudioModuleTest, MusicOffAndOnRestartsFromTheBeginning) {
    ASSERT_EQ(RunLua("ex_audio_playMusic('music/theme.wav', true)"), "nil");
    int first = AudioMusicId();
    EXPECT_TRUE(Loops(first));
    EXPECT_FLOAT_EQ(Volume(first), 0.7f);
    // Moves the first play off position 0, so that a resumed play could be told from a restarted
    // one.
    Advance(1);
    ASSERT_EQ(RunLua("ex_audio_enableMusic(false)"), "nil");
    EXPECT_EQ(AudioMusicId(), -1);
    EXPECT_FALSE(AudioEngine::Get().isPlaying(first));
    EXPECT_EQ(Audio::Get()->musicFile, "music/theme.wav");
    ASSERT_EQ(RunLua("ex_audio_enableMusic(true)"), "nil");
    AudioEngine::PlayInfo info;
    ASSERT_TRUE(AudioEngine::Get().playInfo(AudioMusicId(), &info));
    // A new id at position 0 shows a fresh play of the stored file. The loop setting is not
    // carried over: the first play looped and this one does not.
    EXPECT_NE(info.id, first);
    EXPECT_EQ(info.path, "music/theme.wav");
    EXPECT_DOUBLE_EQ(info.position, 0);
    EXPECT_FALSE(info.loop);
}

TEST_F(AudioModuleTest, NewMusicLeavesTheOldOneRunning) {
    ASSERT_EQ(RunLua("ex_audio_playMusic('music/theme.wav', true)"), "nil");
    int first = AudioMusicId();
    // The module holds one music id, and this call overwrites it while the first play runs on.
    // stopMusic then reaches the second play alone; the first can still be stopped through its own
    // id.
    ASSERT_EQ(RunLua("ex_audio_playMusic('sfx/bell.wav')"), "nil");
    EXPECT_NE(AudioMusicId(), first);
    EXPECT_TRUE(AudioEngine::Get().isPlaying(first));
    ASSERT_EQ(RunLua("ex_audio_stopMusic()"), "nil");
    EXPECT_TRUE(AudioEngine::Get().isPlaying(first));
    EXPECT_EQ(AudioMusicId(), -1);
    EXPECT_EQ(Audio::Get()->musicFile, "");
}

TEST_F(AudioModuleTest, AfterStopAllMusicOffAndOnPlaysNothing) {
    ASSERT_EQ(RunLua("ex_audio_stopMusic()"), "nil");  // before any music: stops nothing
    ASSERT_EQ(RunLua("ex_audio_playMusic('music/theme.wav') ex_audio_playSound('sfx/bell.wav', true)"),
              "nil");
    ASSERT_EQ(RunLua("ex_audio_stopAll()"), "nil");
    EXPECT_TRUE(AudioEngine::Get().plays().empty());
    EXPECT_EQ(AudioMusicId(), -1);
    // Switching music on starts the stored file if there is one, so silence here means stopAll
    // left no file to restart.
    ASSERT_EQ(RunLua("ex_audio_enableMusic(false) ex_audio_enableMusic(true)"), "nil");
    EXPECT_TRUE(AudioEngine::Get().plays().empty());
    EXPECT_EQ(AudioMusicId(), -1);
}

TEST_F(AudioModuleTest, PauseResumePreloadUnload) {
    ASSERT_EQ(RunLua("e = ex_audio_playSound('sfx/bell.wav') ex_audio_playMusic('music/theme.wav')"
                     " ex_audio_pauseAudio()"),
              "nil");
    for (const auto& p : AudioEngine::Get().plays())
        EXPECT_TRUE(p.paused) << p.path;
    // Five seconds is longer than both files, so the two plays can still be there only because
    // pausing holds their position.
    Advance(5);
    EXPECT_EQ(AudioEngine::Get().plays().size(), 2u);
    ASSERT_EQ(RunLua("ex_audio_resumeAudio()"), "nil");
    for (const auto& p : AudioEngine::Get().plays())
        EXPECT_FALSE(p.paused) << p.path;
    // One entry for two plays: music is not kept in the effect list.
    EXPECT_EQ(List().size(), 1u);

    ASSERT_EQ(RunLua("ex_audio_preloadSound('sfx/click.wav')"), "nil");
    EXPECT_TRUE(AudioEngine::Get().isCached("sfx/click.wav"));
    ASSERT_EQ(RunLua("ex_audio_unloadSound('sfx/click.wav')"), "nil");
    EXPECT_FALSE(AudioEngine::Get().isCached("sfx/click.wav"));
}

TEST_F(AudioModuleTest, WrongArgumentsRaiseClearErrors) {
    struct Case {
        std::string call, error;
    } cases[] = {
        {"ex_audio_playSound()",
         "error: test:1: bad argument #1 to 'ex_audio_playSound' (path expected, got no value)"},
        {"ex_audio_playSound({}, true)",
         "error: test:1: bad argument #1 to 'ex_audio_playSound' (path expected, got table)"},
        {"ex_audio_playMusic(nil)",
         "error: test:1: bad argument #1 to 'ex_audio_playMusic' (path expected, got nil)"},
        {"ex_audio_preloadSound(true)",
         "error: test:1: bad argument #1 to 'ex_audio_preloadSound' (path expected, got boolean)"},
        {"ex_audio_unloadSound()",
         "error: test:1: bad argument #1 to 'ex_audio_unloadSound' (path expected, got no value)"},
        {"ex_audio_stopSound('x')",
         "error: test:1: bad argument #1 to 'ex_audio_stopSound' (sound id expected, got string)"},
        {"ex_audio_stopSound()",
         "error: test:1: bad argument #1 to 'ex_audio_stopSound' (sound id expected, got no value)"},
    };
    // RunLua returns a raised error as text, with "test:1:" as the chunk and line. A missing
    // argument reads "no value" and an explicit nil reads "nil".
    for (const auto& c : cases)
        EXPECT_EQ(RunLua(c.call), c.error);
    EXPECT_TRUE(AudioEngine::Get().plays().empty());
    // A number is a path in its text form, and the state still works after the errors.
    EXPECT_EQ(RunLua("assert(ex_audio_playSound(12) == -1) assert(ex_audio_playSound('sfx/click.wav') >= 0)"),
              "nil");
}

}  // namespace
