// The audio script module: the eleven ex_audio_* globals over the Audio singleton, which adds a
// list of the playing effects, the sound and music switches and the current music to the audio
// engine. Main thread only.
#pragma once

#include <deque>
#include <string>

struct lua_State;

class Audio {
  public:
    // The one instance, created with the start values on first use and never destroyed.
    static Audio* Get();

    // Plays the effect (looping or not) at 0.7, or silently while sound is off; returns the
    // audio engine's id, -1 when it cannot play. The id stays in the sound list until the effect
    // ends by itself, is stopped or the list is cleared.
    int playSound(const std::string& path, bool loop);
    // Stops any id but -1 and takes it out of the sound list.
    void stopSound(unsigned id);
    // Sets every listed effect to 0.7 (on) or 0.0 (off) when the switch changes.
    void enableSound(bool on);
    // Stops every listed effect and empties the list; the music goes on.
    void stopAllSounds();

    // The music: replayed once from the start when music is switched back on.
    void playMusic(const std::string& path, bool loop);
    void stopMusic();
    void enableMusic(bool on);

    std::string musicFile;
    bool musicEnabled = true;
    bool soundEnabled = true;

  private:
    Audio() = default;
};

// Module state, for tests: the ids of the listed effects (oldest first) and the music id (-1 for
// none).
const std::deque<int>& AudioSoundList();
int AudioMusicId();

int tolua_register_audio_modle(lua_State* L);
