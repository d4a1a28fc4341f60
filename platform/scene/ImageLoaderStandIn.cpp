// Weak stand-in for the image loader so that sprites link before the loader is in the tree; the
// real loader's definitions take precedence. Removed once the loader is in.
#include "platform/image/ImageLoader.h"
#include "platform/log/LogSink.h"

namespace host {

struct ImageLoader::State {};

__attribute__((weak)) ImageLoader::ImageLoader() : state_(nullptr) {}

__attribute__((weak)) ImageLoader& ImageLoader::Get() {
    static ImageLoader loader;
    return loader;
}

__attribute__((weak)) Texture* ImageLoader::load(const std::string& name) {
    EngineLog("image: no loader for %s", name.c_str());
    return nullptr;
}

}  // namespace host
