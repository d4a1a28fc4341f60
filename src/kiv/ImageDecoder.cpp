#include "kiv/ImageDecoder.h"

#include <cstdint>

namespace Kiv {

namespace {

// The one place the keystream is defined: the image loader's hook, "imageEncryption" and the
// publishing tool's scrambler all call Apply, so stored pictures and their readers always agree.
//
// Each component is a three-shift Tausworthe step with the shift amounts and masks of the
// well-known four-component combined generator of period about 2^113. Every seed is above the
// minimum its mask demands (2, 8, 16 and 128), so no component starts in its all-zero cycle.
struct Component {
    int a, b, d;
    uint32_t mask;
};
constexpr Component kComponents[4] = {
    {6, 13, 18, 0xFFFFFFFEu},
    {2, 27, 2, 0xFFFFFFF8u},
    {13, 21, 7, 0xFFFFFFF0u},
    {3, 12, 13, 0xFFFFFF80u},
};
constexpr uint32_t kSeeds[4] = {0x2F6B41C5u, 0x9E3779B9u, 0x6A09E667u, 0xBB67AE85u};

inline uint32_t Feedback(uint32_t z, const Component& c) {
    return ((z << c.a) ^ z) >> c.b;
}
inline uint32_t Next(uint32_t z, uint32_t f, const Component& c) {
    return ((z & c.mask) << c.d) ^ f;
}

}  // namespace

void ImageDecoder::Apply(unsigned char* data, size_t size) {
    uint32_t z1 = kSeeds[0], z2 = kSeeds[1], z3 = kSeeds[2], z4 = kSeeds[3];
    for (size_t i = 0; i < size; ++i) {
        const uint32_t f1 = Feedback(z1, kComponents[0]);
        const uint32_t f2 = Feedback(z2, kComponents[1]);
        const uint32_t f3 = Feedback(z3, kComponents[2]);
        const uint32_t f4 = Feedback(z4, kComponents[3]);
        z1 = Next(z1, f1, kComponents[0]);
        z2 = Next(z2, f2, kComponents[1]);
        z3 = Next(z3, f3, kComponents[2]);
        z4 = Next(z4, f4, kComponents[3]);
        const uint32_t key = f1 ^ z2 ^ f3 ^ f4;
        data[i] = static_cast<unsigned char>(data[i] ^ (key & 0xFFu));
    }
}

}  // namespace Kiv
