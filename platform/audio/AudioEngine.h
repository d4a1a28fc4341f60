// The audio engine: plays sound files in 2D without a sound card. A play is a position that moves
// with the engine clock from the start of the file to its end (its length comes from the file:
// PCM WAV headers, Ogg Vorbis streams), so finish callbacks, loops and pauses behave as on a
// device while tests read what plays, at which volume, looping or paused.
//
// Main thread only. The engine hooks itself into the scheduler on first use (a timer whose target
// is the engine, so it runs every frame whatever scene is showing) and unhooks in end().
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace host {

// Optional limits for a group of sounds; a null profile means none.
struct AudioProfile {
    std::string name;
    // Plays of this profile that may sound at once (0 = no limit); one more fails with -1.
    unsigned maxInstances = 0;
};

class AudioEngine {
  public:
    static constexpr int kInvalidId = -1;

    // Finish callbacks get the play's id and the path it was started with.
    using FinishCallback = std::function<void(int id, const std::string& path)>;
    // Preload completions get true when the file can be played.
    using PreloadCallback = std::function<void(bool ok)>;

    // What one play is doing, for tests and tools.
    struct PlayInfo {
        int id;
        std::string path;      // as given to play2d
        std::string fullPath;  // as found through the file utilities
        bool loop;
        float volume;
        bool paused;
        double position;  // seconds into the file
        double duration;  // seconds, from the file
        std::string profile;
    };

    static AudioEngine& Get();

    // Starts the file at the given volume (clamped to 0..1). Returns the play's id (0, 1, 2, ...,
    // never reused), or -1 with a log line when the file is missing, is not WAV or Ogg Vorbis, or
    // is damaged, or when the profile's limit is reached. The file is decoded once and cached.
    int play2d(const std::string& path, bool loop = false, float volume = 1.0f,
               const AudioProfile* profile = nullptr);
    // The calls taking an id do nothing for an id that is not playing (any more).
    void setLoop(int id, bool loop);
    void setVolume(int id, float volume);
    // Replaces the play's callback. It runs on the main thread, during the frame in which a play
    // that does not loop reaches its end, after the play is gone (stop() never calls it).
    void setFinishCallback(int id, FinishCallback callback);
    void stop(int id);
    void stopAll();
    void pause(int id);
    void resume(int id);
    // Pauses, respectively resumes, every current play.
    void pauseAll();
    void resumeAll();

    // Decodes the file into the cache ahead of its first play. `done` (may be empty) runs exactly
    // once, on the main thread during the next frame, with the outcome.
    void preload(const std::string& path, PreloadCallback done = {});
    // Drops the file from the cache; current plays of it go on.
    void uncache(const std::string& path);
    void uncacheAll();

    // Shuts down completely: every play stops without callbacks, pending preload completions are
    // dropped, the cache is emptied and the engine leaves the scheduler. The next call that plays
    // or preloads starts it again.
    void end();

    // Advances every play that is not paused by dt seconds of engine time. The scheduler hook
    // calls it each frame; nothing else needs to.
    void update(float dt);

    // State, for tests and tools.
    std::vector<PlayInfo> plays() const;  // in order of starting
    bool isPlaying(int id) const;
    // Fills `info` and returns true when the id is playing.
    bool playInfo(int id, PlayInfo* info) const;
    bool isCached(const std::string& path) const;
    // Length in seconds of a playable file (decoding it into the cache), or -1.
    double fileDuration(const std::string& path);
    bool isRunning() const;  // hooked into the scheduler

  private:
    AudioEngine();
    struct State;
    State* state_;
};

}  // namespace host
