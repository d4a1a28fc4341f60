/*
 * Decides whether a block of bytes is a playable WAV or Ogg Vorbis file and works out its
 * channels, sample rate, frame count and length in seconds. ReadSoundFile() picks the reader by
 * the first four bytes. Each reader fills the result only just before it returns true, so a failed
 * call leaves the caller's info untouched and gives a short reason instead. No samples are kept.
 */
#include "platform/audio/SoundFile.h"

#include <cstring>

// The decoder's implementation lives in this one file; nothing else includes it.
#include <stb/stb_vorbis.h>

namespace host {

namespace {

// Lowest byte first: 44 AC 00 00 (hex) gives 44100. The top byte is widened to unsigned first,
// since shifting it as an int could reach the sign bit.
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Returns false so that a caller can report and leave in one statement; the reason is optional.
bool Fail(std::string* why, const char* text) {
    if (why)
        *why = text;
    return false;
}

bool ReadWav(const uint8_t* data, size_t size, SoundFileInfo* info, std::string* why) {
    if (size < 12 || std::memcmp(data + 8, "WAVE", 4) != 0)
        return Fail(why, "not a WAVE file");
    size_t pos = 12;
    bool haveFormat = false;
    int channels = 0, rate = 0, blockAlign = 0;
    // Walks the chunks by their own lengths. The condition keeps the body offset within the size,
    // so the later subtractions of it cannot wrap below zero.
    while (pos + 8 <= size) {
        const uint8_t* chunk = data + pos;
        uint32_t length = Le32(chunk + 4);
        size_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || body + 16 > size)
                return Fail(why, "truncated format chunk");
            unsigned tag = Le16(data + body);
            channels = Le16(data + body + 2);
            rate = static_cast<int>(Le32(data + body + 4));
            blockAlign = Le16(data + body + 12);
            unsigned bits = Le16(data + body + 14);
            // In the extensible form of the header the real format tag is the first two bytes of
            // the sub-format field, 24 bytes into the chunk.
            if (tag == 0xFFFE && length >= 26 && body + 26 <= size)
                tag = Le16(data + body + 24);
            bool pcm = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            bool flt = tag == 3 && (bits == 32 || bits == 64);
            if (!pcm && !flt)
                return Fail(why, "not PCM audio");
            // A frame holds one sample per channel, so 16-bit stereo needs a block of 2 * 2 = 4
            // bytes. Passing this check also means the block size is not zero when the data length
            // is divided by it.
            if (channels <= 0 || rate <= 0 || blockAlign != channels * static_cast<int>(bits / 8))
                return Fail(why, "inconsistent format chunk");
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return Fail(why, "data chunk before format chunk");
            if (length > size - body)
                return Fail(why, "truncated data chunk");
            // A trailing partial frame is dropped. With 4-byte frames, 176403 bytes give 44100
            // frames, which is one second at 44100 Hz.
            unsigned long long frames = length / static_cast<unsigned>(blockAlign);
            if (frames == 0)
                return Fail(why, "no audio data");
            info->channels = channels;
            info->sampleRate = rate;
            info->frames = frames;
            info->seconds = static_cast<double>(frames) / rate;
            return true;
        }
        if (length > size - body)
            break;
        // Chunks start at even offsets, so an odd length is followed by a pad byte: a 5-byte body
        // moves the position on by 6.
        pos = body + length + (length & 1);
    }
    return Fail(why, haveFormat ? "no data chunk" : "no format chunk");
}

bool ReadVorbis(const uint8_t* data, size_t size, SoundFileInfo* info, std::string* why) {
    // The decoder takes the size as an int.
    if (size > 0x7FFFFFFF)
        return Fail(why, "file too large");
    int error = 0;
    stb_vorbis* v = stb_vorbis_open_memory(data, static_cast<int>(size), &error, nullptr);
    if (!v)
        return Fail(why, "damaged Ogg Vorbis stream");
    // A copy by value, still usable after the decoder is closed below.
    stb_vorbis_info vi = stb_vorbis_get_info(v);
    // Decoding every packet finds damaged data and gives the length that really plays, which a
    // truncated stream's last page would misstate.
    unsigned long long frames = 0;
    for (;;) {
        int channels = 0;
        float** out = nullptr;
        int n = stb_vorbis_get_frame_float(v, &channels, &out);
        if (n <= 0)
            break;
        // The count is in samples per channel, so the channel number plays no part in the length.
        frames += static_cast<unsigned>(n);
    }
    stb_vorbis_close(v);
    if (vi.sample_rate == 0 || vi.channels <= 0)
        return Fail(why, "damaged Ogg Vorbis stream");
    if (frames == 0)
        return Fail(why, "no audio data");
    info->channels = vi.channels;
    info->sampleRate = static_cast<int>(vi.sample_rate);
    info->frames = frames;
    info->seconds = static_cast<double>(frames) / vi.sample_rate;
    return true;
}

}  // namespace

bool ReadSoundFile(const uint8_t* data, size_t size, SoundFileInfo* info, std::string* why) {
    SoundFileInfo local;
    // With no info given, the readers write into a local, which lets a caller just test whether a
    // file is playable.
    if (!info)
        info = &local;
    if (size == 0)
        return Fail(why, "empty file");
    if (size >= 4 && std::memcmp(data, "RIFF", 4) == 0)
        return ReadWav(data, size, info, why);
    if (size >= 4 && std::memcmp(data, "OggS", 4) == 0)
        return ReadVorbis(data, size, info, why);
    return Fail(why, "not a WAV or Ogg Vorbis file");
}

}  // namespace host
