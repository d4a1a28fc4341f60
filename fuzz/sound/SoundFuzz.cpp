// The sound file reader over arbitrary bytes: no crash, and an accepted file has a length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/audio/SoundFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::SoundFileInfo info;
    std::string why;
    if (host::ReadSoundFile(data, size, &info, &why)) {
        if (info.channels <= 0 || info.sampleRate <= 0 || info.frames == 0 || !(info.seconds > 0))
            std::abort();
    } else if (why.empty()) {
        std::abort();
    }
    return 0;
}
