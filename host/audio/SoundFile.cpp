#include "host/audio/SoundFile.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace host {

namespace {

uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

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
            if (tag == 0xFFFE && length >= 26 && body + 26 <= size)
                tag = Le16(data + body + 24);
            bool pcm = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            bool flt = tag == 3 && (bits == 32 || bits == 64);
            if (!pcm && !flt)
                return Fail(why, "not PCM audio");
            if (channels <= 0 || rate <= 0 || blockAlign != channels * static_cast<int>(bits / 8))
                return Fail(why, "inconsistent format chunk");
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return Fail(why, "data chunk before format chunk");
            if (length > size - body)
                return Fail(why, "truncated data chunk");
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
        pos = body + length + (length & 1);
    }
    return Fail(why, haveFormat ? "no data chunk" : "no format chunk");
}

// Ogg pages carry a CRC-32 (polynomial 0x04C11DB7, no reflection, start 0) over the whole page
// with its CRC field taken as zero.
uint32_t OggCrc(const uint8_t* page, size_t size) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = (i >= 22 && i < 26) ? 0 : page[i];
        crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
    }
    return crc;
}

// The length of a Vorbis stream comes from its pages alone: the identification header gives the
// rate, the granule position of the last intact page the samples played by then. The audio
// packets are not decoded: the host engine plays no sound, and a decoder of its own would be
// a large surface for damaged files. A stream cut short or damaged after its headers plays up to
// the last intact page, as a device's player would.
bool ReadVorbis(const uint8_t* data, size_t size, SoundFileInfo* info, std::string* why) {
    const char* damaged = "damaged Ogg Vorbis stream";
    size_t pos = 0;
    bool first = true;
    uint32_t serial = 0;
    int packets = 0;          // header packets seen so far (the three headers come first)
    bool inPacket = false;    // the last segment continued into the next page
    std::string packetStart;  // the first bytes of the packet being read
    int channels = 0;
    uint32_t rate = 0;
    unsigned long long frames = 0;
    while (pos + 27 <= size) {
        const uint8_t* page = data + pos;
        if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0)
            break;
        size_t segments = page[26];
        if (pos + 27 + segments > size)
            break;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i)
            body += page[27 + i];
        size_t length = 27 + segments + body;
        if (pos + length > size || OggCrc(page, length) != Le32(page + 22))
            break;
        uint32_t pageSerial = Le32(page + 14);
        if (first) {
            if (!(page[5] & 0x02))
                return Fail(why, damaged);
            serial = pageSerial;
            first = false;
        }
        if (pageSerial == serial) {
            if (packets < 3) {
                // Walk the packets of the header pages, keeping each one's first bytes.
                const uint8_t* p = page + 27 + segments;
                for (size_t i = 0; i < segments && packets < 3; ++i) {
                    size_t lace = page[27 + i];
                    if (!inPacket)
                        packetStart.clear();
                    size_t keep = std::min(lace, 30 - packetStart.size());
                    packetStart.append(reinterpret_cast<const char*>(p), keep);
                    p += lace;
                    inPacket = lace == 255;
                    if (inPacket)
                        continue;
                    static const char kTypes[] = {1, 3, 5};
                    if (packetStart.size() < 7 || packetStart[0] != kTypes[packets] ||
                        packetStart.compare(1, 6, "vorbis") != 0)
                        return Fail(why, damaged);
                    if (packets == 0) {
                        const auto* id = reinterpret_cast<const uint8_t*>(packetStart.data());
                        if (packetStart.size() < 30 || Le32(id + 7) != 0)
                            return Fail(why, damaged);
                        channels = id[11];
                        rate = Le32(id + 12);
                        int small = id[28] & 0x0F, large = id[28] >> 4;
                        if (channels == 0 || rate == 0 || small < 6 || large > 13 || small > large ||
                            !(id[29] & 1))
                            return Fail(why, damaged);
                    }
                    ++packets;
                }
            }
            // All ones: no packet ends on this page.
            uint64_t granule = Le32(page + 6) | (static_cast<uint64_t>(Le32(page + 10)) << 32);
            if (packets >= 3 && granule != ~0ull)
                frames = granule;
        }
        pos += length;
    }
    if (packets < 3)
        return Fail(why, damaged);
    if (frames == 0)
        return Fail(why, "no audio data");
    info->channels = channels;
    info->sampleRate = static_cast<int>(rate);
    info->frames = frames;
    info->seconds = static_cast<double>(frames) / rate;
    return true;
}

}  // namespace

bool ReadSoundFile(const uint8_t* data, size_t size, SoundFileInfo* info, std::string* why) {
    SoundFileInfo local;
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
