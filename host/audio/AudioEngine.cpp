/*
 * Keeps the list of sounds in play and moves their positions forward by frame time; no sound is
 * output here. Starting or preloading a sound resolves and decodes its file through a shared cache
 * of lengths and makes sure the scheduler calls update() every frame. That call delivers preload
 * results, advances each play that is not paused, then wraps loops and removes finished plays. Ids
 * tie the other calls to a play, and an id no longer in the list is ignored.
 */
#include "platform/audio/AudioEngine.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "host/audio/SoundFile.h"
#include "platform/core/Scheduler.h"
#include "platform/files/Files.h"
#include "platform/log/LogSink.h"

namespace host {

namespace {

struct Play {
    // Kept apart from the callback, so the copies handed out by plays() and playInfo() carry no
    // callback.
    AudioEngine::PlayInfo info;
    AudioEngine::FinishCallback onFinish;
};

// Brings a volume into 0 to 1: 1.7 becomes 1, -0.2 becomes 0, and NaN becomes 0.
float Clamp01(float v) {
    return std::isnan(v) ? 0.0f : std::min(1.0f, std::max(0.0f, v));
}

}  // namespace

struct AudioEngine::State {
    std::vector<Play> plays;              // in order of starting
    std::map<std::string, double> cache;  // full path -> seconds
    // Not reset by end(), so an id held from before it does not name a later play.
    int nextId = 0;
    bool running = false;
    std::vector<std::function<void()>> posted;  // preload completions for the next update

    // The pointer leads into the vector, so it is good only until a play is added or removed.
    Play* find(int id) {
        for (auto& p : plays)
            if (p.info.id == id)
                return &p;
        return nullptr;
    }
};

AudioEngine& AudioEngine::Get() {
    static AudioEngine* engine = new AudioEngine;
    return *engine;
}

AudioEngine::AudioEngine() : state_(new State) {}

namespace {

std::string FullPath(const std::string& path) {
    return Files::Get().fullPath(path);
}

// Resolves and decodes a file, logging why it cannot be played. Returns the length or -1.
double Load(std::map<std::string, double>& cache, const std::string& path, std::string* fullPath) {
    std::string full = FullPath(path);
    // Set before the checks, so the caller gets an empty string when the file is not found.
    if (fullPath)
        *fullPath = full;
    if (full.empty()) {
        EngineLog("audio: file not found: %s", path.c_str());
        return -1;
    }
    // A hit skips reading and decoding, so a file replaced on disk keeps its old length until it
    // is uncached.
    auto it = cache.find(full);
    if (it != cache.end())
        return it->second;
    std::vector<uint8_t> bytes = Files::Get().readBytes(full);
    SoundFileInfo info;
    std::string why;
    // A failure is not cached; the next request reads the file again.
    if (!ReadSoundFile(bytes.data(), bytes.size(), &info, &why)) {
        EngineLog("audio: cannot decode %s: %s", path.c_str(), why.c_str());
        return -1;
    }
    cache[full] = info.seconds;
    return info.seconds;
}

const char* const kTimerKey = "audio engine";

// Every frame, whatever scene shows: the engine itself is the timer's target, not a node. Checked
// on every use, so a scheduler reset (tests) does not leave the engine standing still.
void Hook(AudioEngine* engine, bool& running) {
    Scheduler& scheduler = Scheduler::Get();
    // The flag alone is not enough: it stays true when a scheduler reset has dropped the timer.
    if (running && scheduler.isScheduled(kTimerKey, engine))
        return;
    running = true;
    scheduler.schedule([engine](float dt) { engine->update(dt); }, engine, 0, Scheduler::kRepeatForever, 0,
                       false, kTimerKey);
}

}  // namespace

// Returns the new play's id, or kInvalidId if the file cannot be loaded or the profile is full.
// Loading comes first, so a play refused by its profile still leaves the length cached.
int AudioEngine::play2d(const std::string& path, bool loop, float volume, const AudioProfile* profile) {
    Hook(this, state_->running);
    std::string full;
    double seconds = Load(state_->cache, path, &full);
    if (seconds < 0)
        return kInvalidId;
    // A maxInstances of 0 means no limit. Paused plays count too: with a limit of 2 and one
    // playing and one paused, a third is refused.
    if (profile && profile->maxInstances > 0) {
        auto same = std::count_if(state_->plays.begin(), state_->plays.end(),
                                  [&](const Play& p) { return p.info.profile == profile->name; });
        if (static_cast<unsigned>(same) >= profile->maxInstances) {
            EngineLog("audio: %s not played: profile %s is at its limit", path.c_str(),
                      profile->name.c_str());
            return kInvalidId;
        }
    }
    Play p;
    p.info = PlayInfo{state_->nextId++,
                      path,
                      full,
                      loop,
                      Clamp01(volume),
                      false,
                      0.0,
                      seconds,
                      profile ? profile->name : std::string()};
    state_->plays.push_back(std::move(p));
    // Read from the list, since p has been moved from.
    return state_->plays.back().info.id;
}

void AudioEngine::setLoop(int id, bool loop) {
    if (Play* p = state_->find(id))
        p->info.loop = loop;
}

void AudioEngine::setVolume(int id, float volume) {
    if (Play* p = state_->find(id))
        p->info.volume = Clamp01(volume);
}

// Replaces any earlier callback. It runs when the play reaches its end, not on stop() and not at
// each turn of a loop.
void AudioEngine::setFinishCallback(int id, FinishCallback callback) {
    if (Play* p = state_->find(id))
        p->onFinish = std::move(callback);
}

void AudioEngine::stop(int id) {
    auto& v = state_->plays;
    v.erase(std::remove_if(v.begin(), v.end(), [id](const Play& p) { return p.info.id == id; }), v.end());
}

void AudioEngine::stopAll() {
    state_->plays.clear();
}

void AudioEngine::pause(int id) {
    if (Play* p = state_->find(id))
        p->info.paused = true;
}

void AudioEngine::resume(int id) {
    if (Play* p = state_->find(id))
        p->info.paused = false;
}

void AudioEngine::pauseAll() {
    for (auto& p : state_->plays)
        p.info.paused = true;
}

void AudioEngine::resumeAll() {
    for (auto& p : state_->plays)
        p.info.paused = false;
}

// Loads at once, but reports success or failure at the next update(), so the callback never runs
// inside this call.
void AudioEngine::preload(const std::string& path, PreloadCallback done) {
    Hook(this, state_->running);
    bool ok = Load(state_->cache, path, nullptr) >= 0;
    if (!done)
        return;
    state_->posted.push_back([ok, done = std::move(done)] { done(ok); });
}

void AudioEngine::uncache(const std::string& path) {
    std::string full = FullPath(path);
    // An unresolved path is tried as given, so the entry of a file since deleted can still be
    // dropped by its full path.
    state_->cache.erase(full.empty() ? path : full);
}

void AudioEngine::uncacheAll() {
    state_->cache.clear();
}

// Drops plays and pending preload results without calling their callbacks. The next play2d() or
// preload() schedules the timer again.
void AudioEngine::end() {
    state_->plays.clear();
    state_->cache.clear();
    state_->posted.clear();
    if (state_->running)
        Scheduler::Get().unschedule(kTimerKey, this);
    state_->running = false;
}

void AudioEngine::update(float dt) {
    std::vector<std::function<void()>> posted;
    // Swapped out first, so a callback that calls preload() adds to a fresh list, run at the next
    // update, and does not disturb this loop.
    posted.swap(state_->posted);
    for (auto& task : posted)
        task();
    std::vector<Play> finished;
    auto& v = state_->plays;
    for (auto it = v.begin(); it != v.end();) {
        PlayInfo& info = it->info;
        if (!info.paused)
            info.position += dt;
        // A loop of zero length stays here and never reaches the fmod below, where dividing by
        // zero would give NaN.
        if (info.position < info.duration || (info.loop && info.duration <= 0)) {
            ++it;
            continue;
        }
        if (info.loop) {
            // Keeps the overshoot: a 2 s loop at 1.9 s with a 0.3 s frame goes to 2.2 and
            // continues at 0.2.
            info.position = std::fmod(info.position, info.duration);
            ++it;
            continue;
        }
        info.position = info.duration;
        finished.push_back(std::move(*it));
        it = v.erase(it);
    }
    // The plays are gone before their callbacks run, so a callback may start or stop anything.
    for (auto& p : finished)
        if (p.onFinish)
            p.onFinish(p.info.id, p.info.path);
}

std::vector<AudioEngine::PlayInfo> AudioEngine::plays() const {
    std::vector<PlayInfo> out;
    for (const auto& p : state_->plays)
        out.push_back(p.info);
    return out;
}

// True for a paused play as well, since it stays in the list.
bool AudioEngine::isPlaying(int id) const {
    return state_->find(id) != nullptr;
}

// A null info just asks whether the play exists; on false, *info is left untouched.
bool AudioEngine::playInfo(int id, PlayInfo* info) const {
    const Play* p = state_->find(id);
    if (!p)
        return false;
    if (info)
        *info = p->info;
    return true;
}

bool AudioEngine::isCached(const std::string& path) const {
    std::string full = FullPath(path);
    return state_->cache.count(full.empty() ? path : full) > 0;
}

// Caches the length like a play would, but does not start the timer; -1 means the file could not
// be loaded.
double AudioEngine::fileDuration(const std::string& path) {
    return Load(state_->cache, path, nullptr);
}

bool AudioEngine::isRunning() const {
    return state_->running && Scheduler::Get().isScheduled(kTimerKey, const_cast<AudioEngine*>(this));
}

}  // namespace host
