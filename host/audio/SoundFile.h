// Reading the length of a sound file from its bytes: PCM (and float) WAV headers, Ogg Vorbis pages.
// Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

struct SoundFileInfo {
    int channels = 0;
    int sampleRate = 0;
    unsigned long long frames = 0;  // samples per channel
    double seconds = 0;
};

// True with `info` filled when the bytes are a complete WAV or Ogg Vorbis file with audio in it;
// otherwise false with a short reason in `why`.
bool ReadSoundFile(const uint8_t* data, size_t size, SoundFileInfo* info, std::string* why);

}  // namespace host
