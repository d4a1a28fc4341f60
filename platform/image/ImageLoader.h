// The image loader with its decoder hook.
//
// FileDecoder is a process-wide callable slot: when set, the loader calls it on the bytes of every
// image file it reads by name, after reading and before decoding, on whichever thread loads. The
// main thread sets and clears it; a load takes a snapshot, so a swap during an asynchronous load
// is safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace host {

class Texture;

using FileDecoderFn = std::function<void(unsigned char* data, size_t size)>;

class FileDecoder {
  public:
    static void Set(FileDecoderFn fn);  // main thread
    static void Clear();                // main thread
    static bool IsSet();
    // The current hook (null when empty); any thread.
    static std::shared_ptr<const FileDecoderFn> Snapshot();
};

class ImageLoader {
  public:
    static ImageLoader& Get();

    // Main thread. Reads the file through the file utilities, applies the hook, decodes PNG or
    // JPEG. Cached by full path. Null (and a log line naming the file) when missing or undecodable.
    Texture* load(const std::string& name);
    // Loads on the texture loading thread; `done` runs on the main thread (texture may be null).
    void loadAsync(const std::string& name, std::function<void(Texture*)> done);
    void removeFromCache(const std::string& name);
    void clearCache();
    // Waits until the loading thread has finished its queue (tests, shutdown).
    void waitIdle();

  private:
    ImageLoader();
    struct State;
    State* state_;
};

}  // namespace host
