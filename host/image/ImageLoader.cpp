#include "platform/image/ImageLoader.h"

#include <stb/stb_image.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/image/Texture.h"
#include "platform/core/Scheduler.h"
#include "platform/core/ThreadSafety.h"
#include "platform/files/Files.h"
#include "platform/log/LogSink.h"

namespace host {

namespace {

Mutex g_decoderMutex;
std::shared_ptr<const FileDecoderFn> g_decoder GUARDED_BY(g_decoderMutex);

// What the loading thread hands to the main thread: the picture, not yet a Texture, because
// reference counts belong to the main thread.
struct Decoded {
    std::string path;  // "" when the file was not found
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    bool ok = false;
};

// Any thread: reads the file by name, applies the hook snapshot, decodes. Logs the reason on failure.
Decoded ReadAndDecode(const std::string& name) {
    Decoded out;
    out.path = Files::Get().fullPath(name);
    if (out.path.empty()) {
        EngineLog("image \"%s\": file not found", name.c_str());
        return out;
    }
    std::vector<uint8_t> bytes = Files::Get().readBytes(out.path);
    if (bytes.empty() || bytes.size() > INT_MAX) {
        EngineLog("image \"%s\": cannot read the file", name.c_str());
        return out;
    }
    // A snapshot, so that the main thread may replace or empty the hook while this load runs.
    if (std::shared_ptr<const FileDecoderFn> hook = FileDecoder::Snapshot())
        (*hook)(bytes.data(), bytes.size());
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    if (!pixels) {
        EngineLog("image \"%s\": cannot decode (%s)", name.c_str(), stbi_failure_reason());
        return out;
    }
    out.width = w;
    out.height = h;
    out.rgba.assign(pixels, pixels + size_t(w) * size_t(h) * 4);
    stbi_image_free(pixels);
    out.ok = true;
    return out;
}

}  // namespace

void FileDecoder::Set(FileDecoderFn fn) {
    std::shared_ptr<const FileDecoderFn> next;
    if (fn)
        next = std::make_shared<const FileDecoderFn>(std::move(fn));
    std::shared_ptr<const FileDecoderFn> old;
    {
        MutexLock lock(g_decoderMutex);
        old = std::move(g_decoder);
        g_decoder = std::move(next);
    }
    // `old` goes here, outside the lock, or with the last load still holding it.
}

void FileDecoder::Clear() {
    Set(FileDecoderFn());
}

bool FileDecoder::IsSet() {
    MutexLock lock(g_decoderMutex);
    return g_decoder != nullptr;
}

std::shared_ptr<const FileDecoderFn> FileDecoder::Snapshot() {
    MutexLock lock(g_decoderMutex);
    return g_decoder;
}

struct ImageLoader::State {
    std::map<std::string, Texture*> cache;  // main thread; one reference each

    struct Job {
        std::string name;
        std::function<void(Texture*)> done;
    };
    Mutex mutex;
    std::condition_variable wake, idle;
    std::deque<Job> queue GUARDED_BY(mutex);
    bool busy GUARDED_BY(mutex) = false;  // a job is being decoded
    bool started GUARDED_BY(mutex) = false;
    std::thread worker;

    // Main thread: the cached texture for a decoded picture, made when it is not cached yet.
    Texture* adopt(Decoded&& d) {
        if (!d.ok)
            return nullptr;
        auto it = cache.find(d.path);
        if (it != cache.end())
            return it->second;
        Texture* t = new Texture(d.width, d.height, std::move(d.rgba), d.path);
        cache[d.path] = t;
        return t;
    }

    void run() {
        for (;;) {
            Job job;
            {
                UniqueLock lock(mutex);
                while (queue.empty())
                    wake.wait(lock.native());
                job = std::move(queue.front());
                queue.pop_front();
                busy = true;
            }
            auto decoded = std::make_shared<Decoded>(ReadAndDecode(job.name));
            auto done = std::make_shared<std::function<void(Texture*)>>(std::move(job.done));
            Scheduler::Get().performOnMainThread([this, decoded, done] {
                Texture* t = adopt(std::move(*decoded));
                if (*done)
                    (*done)(t);
            });
            {
                MutexLock lock(mutex);
                busy = false;
                if (queue.empty())
                    idle.notify_all();
            }
        }
    }
};

ImageLoader& ImageLoader::Get() {
    static ImageLoader* instance = new ImageLoader;
    return *instance;
}

ImageLoader::ImageLoader() : state_(new State) {}

Texture* ImageLoader::load(const std::string& name) {
    std::string path = Files::Get().fullPath(name);
    if (!path.empty()) {
        auto it = state_->cache.find(path);
        if (it != state_->cache.end())
            return it->second;
    }
    return state_->adopt(ReadAndDecode(name));
}

void ImageLoader::loadAsync(const std::string& name, std::function<void(Texture*)> done) {
    MutexLock lock(state_->mutex);
    if (!state_->started) {
        state_->started = true;
        // The loader lives for the whole process, so its thread does too.
        state_->worker = std::thread([s = state_] { s->run(); });
        state_->worker.detach();
    }
    state_->queue.push_back({name, std::move(done)});
    state_->wake.notify_one();
}

void ImageLoader::removeFromCache(const std::string& name) {
    std::string path = Files::Get().fullPath(name);
    auto it = state_->cache.find(path.empty() ? name : path);
    if (it == state_->cache.end())
        return;
    Texture* t = it->second;
    state_->cache.erase(it);
    t->release();
}

void ImageLoader::clearCache() {
    std::map<std::string, Texture*> old;
    old.swap(state_->cache);
    for (auto& entry : old)
        entry.second->release();
}

void ImageLoader::waitIdle() {
    UniqueLock lock(state_->mutex);
    while (!state_->queue.empty() || state_->busy)
        state_->idle.wait(lock.native());
}

}  // namespace host
