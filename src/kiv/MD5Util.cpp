/*
 * Computes MD5 digests (RFC 1321) over data that may arrive in pieces. start() sets the initial
 * state, update() cuts the input into 64-byte blocks for process() and keeps the remainder in
 * buffer_, and the finish methods pad a copy and give the digest as hex text, bytes or a number.
 * The bit count in count_ also tells how full buffer_ is, so the two must change together. Encode
 * runs the whole sequence for one piece of data.
 */
#include "kiv/MD5Util.h"

#include <cstring>

#include "kiv/URLEncoder.h"

namespace Kiv {

namespace {

// Round functions of RFC 1321 (G is folded into its step below); F in the form that needs no NOT,
// with the same result.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    // Selects bit by bit: where x is 1 the result is z ^ y ^ z = y, where x is 0 it is z.
    return z ^ (x & (y ^ z));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

inline uint32_t Rotl(uint32_t x, int n) {
    // n must be 1 to 31, since a shift by 32 is undefined; the steps use 4 to 23.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLE(const uint8_t* p) {
    // Built byte by byte, so neither the alignment of p nor the machine's byte order matters: 01
    // 02 03 04 gives 0x04030201. The casts come before the shifts because a byte shifted as int
    // could reach the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Updates a in place and expands to three statements, so it must not be the unbraced body of an if
// or a loop.
#define KIV_MD5_STEP(f, a, b, c, d, x, s, ac) \
    (a) += (x) + (ac);                        \
    (a) += f((b), (c), (d));                  \
    (a) = Rotl((a), (s)) + (b)

// G's two terms share no bits, so they can be added; the term without b, the word computed last,
// then starts early.
#define KIV_MD5_STEP_G(a, b, c, d, x, s, ac) \
    (a) += (x) + (ac);                       \
    (a) += (c) & ~(d);                       \
    (a) += (b) & (d);                        \
    (a) = Rotl((a), (s)) + (b)

}  // namespace

void MD5Util::start() {
    // One 64-bit count of message bits, low word first. Zero also means that buffer_ holds
    // nothing, so its old bytes need no clearing.
    count_[0] = count_[1] = 0;
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
}

void MD5Util::update(const void* data, size_t len) {
    // Also lets a null pointer come with length 0, which memcpy does not allow.
    if (len == 0)
        return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Bytes waiting in buffer_, read before the count changes: after 100 bytes the count is 800,
    // and 800 >> 3 = 100, & 63 = 36. The low word is enough, as its wrap at 2^29 bytes is a
    // multiple of 64.
    size_t index = (count_[0] >> 3) & 0x3F;

    // Added in 64 bits so that the carry reaches the high word: 0xFFFFFFF8 plus one byte gives low
    // 0, high 1.
    uint64_t bits = (static_cast<uint64_t>(count_[1]) << 32 | count_[0]) + static_cast<uint64_t>(len) * 8;
    count_[0] = static_cast<uint32_t>(bits);
    count_[1] = static_cast<uint32_t>(bits >> 32);

    size_t partLen = 64 - index;
    size_t i = 0;
    if (len >= partLen) {
        // A part-filled buffer is completed first to keep the bytes in order; otherwise blocks are
        // read straight from the input. With 36 bytes waiting and 100 new ones, 28 complete the
        // buffer, 64 are processed in place and 8 are left over.
        if (index != 0) {
            std::memcpy(buffer_ + index, in, partLen);
            process(buffer_);
            i = partLen;
            index = 0;
        }
        for (; i + 64 <= len; i += 64)
            process(in + i);
    }
    // Fewer than 64 bytes remain here. When no block was completed, i is 0 and the data is
    // appended after what was waiting.
    std::memcpy(buffer_ + index, in + i, len - i);
}

void MD5Util::process(const uint8_t block[64]) {
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLE(block + 4 * i);

    // Round 1 takes the words in order. The four variables change roles at each step and are back
    // in place after four, so the order of the steps is part of the result.
    KIV_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    KIV_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    KIV_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    KIV_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    KIV_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    KIV_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    KIV_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    KIV_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    KIV_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    KIV_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    KIV_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    KIV_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    KIV_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    KIV_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    KIV_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    KIV_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2 starts at word 1 and goes on by 5 modulo 16: 1, 6, 11, 0.
    KIV_MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562);
    KIV_MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340);
    KIV_MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51);
    KIV_MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    KIV_MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105d);
    KIV_MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453);
    KIV_MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681);
    KIV_MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    KIV_MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6);
    KIV_MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6);
    KIV_MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87);
    KIV_MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14ed);
    KIV_MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905);
    KIV_MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
    KIV_MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9);
    KIV_MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3 starts at word 5 and goes on by 3 modulo 16: 5, 8, 11, 14, 1.
    KIV_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    KIV_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    KIV_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    KIV_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    KIV_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    KIV_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    KIV_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    KIV_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    KIV_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    KIV_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    KIV_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    KIV_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    KIV_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    KIV_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    KIV_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    KIV_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4 starts at word 0 and goes on by 7 modulo 16: 0, 7, 14, 5.
    KIV_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    KIV_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    KIV_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    KIV_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    KIV_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    KIV_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    KIV_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    KIV_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    KIV_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    KIV_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    KIV_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    KIV_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    KIV_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    KIV_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    KIV_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    KIV_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    // The result is added to the earlier state, not stored over it; this chains each block to
    // those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

#undef KIV_MD5_STEP
#undef KIV_MD5_STEP_G

void MD5Util::finalDigest(uint8_t out[16]) const {
    // Pad a copy so the object can take more data after a finish.
    MD5Util copy = *this;
    uint8_t bits[8];
    // The length is taken from this object, because the padding below raises the count of the
    // copy.
    StoreLE(bits, count_[0]);
    StoreLE(bits + 4, count_[1]);
    static const uint8_t kPadding[64] = {0x80};
    size_t index = (count_[0] >> 3) & 0x3F;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes waiting it adds 53, and
    // with 60 it adds 60 and runs into a second block. The result is 1 to 64, so the 0x80 byte is
    // always added and kPadding is long enough.
    size_t padLen = index < 56 ? 56 - index : 120 - index;
    copy.update(kPadding, padLen);
    // These 8 bytes complete the last block, so update() processes it and nothing stays in the
    // buffer.
    copy.update(bits, 8);
    for (int i = 0; i < 4; ++i)
        StoreLE(out + 4 * i, copy.state_[i]);
}

std::string MD5Util::finish() const {
    uint8_t digest[16];
    finalDigest(digest);
    ToHexChar<false> hex;
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i]];
    }
    return text;
}

std::vector<uint8_t> MD5Util::finishInBytes() const {
    uint8_t digest[16];
    finalDigest(digest);
    return std::vector<uint8_t>(digest, digest + 16);
}

uint64_t MD5Util::finishInNumber() const {
    uint8_t digest[16];
    finalDigest(digest);
    // Chaining word B in the low half, C in the high half.
    return static_cast<uint64_t>(LoadLE(digest + 8)) << 32 | LoadLE(digest + 4);
}

std::string MD5Util::Encode(const void* data, size_t len) {
    MD5Util md5;
    // The initial state must be set before the first update().
    md5.start();
    md5.update(data, len);
    return md5.finish();
}

}  // namespace Kiv
