// Pseudo-random generators of the utility library. Not locked: one thread at a time.
#pragma once

#include <cstdint>

namespace Kiv {

// Selects L'Ecuyer's combined Tausworthe generator LFSR113.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the game's native code names this type.
struct _RandomLFSR {};

template <class Kind, uint32_t Max>
class RandomNG;

// LFSR113 over 32-bit words; values from 0 to 4294967295.
template <>
class RandomNG<_RandomLFSR, 4294967295u> final {
  public:
    // Seeds from t (a time in seconds); each word is forced above the least value its component
    // needs.
    explicit RandomNG(uint32_t t)
        : z1(t | 2u),
          z2(((t >> 4) ^ (t << 8)) | 8u),
          z3(((t >> 6) ^ (t << 5)) | 16u),
          z4(((t >> 8) ^ (t << 2)) | 128u) {}

    // The next value.
    virtual uint32_t operator()() {
        z1 = Step(z1, 0xFFFFFFFEu, 6, 13, 18);
        z2 = Step(z2, 0xFFFFFFF8u, 2, 27, 2);
        z3 = Step(z3, 0xFFFFFFF0u, 13, 21, 7);
        z4 = Step(z4, 0xFFFFFF80u, 3, 12, 13);
        return z1 ^ z2 ^ z3 ^ z4;
    }

    uint32_t z1, z2, z3, z4;

  private:
    static uint32_t Step(uint32_t z, uint32_t keep, unsigned q, unsigned s, unsigned r) {
        return ((z & keep) << r) ^ (((z << q) ^ z) >> s);
    }
};

}  // namespace Kiv
