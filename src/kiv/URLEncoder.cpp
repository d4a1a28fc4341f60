#include "kiv/URLEncoder.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Kiv {
namespace {

inline bool Kept(uint8_t b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
           b == '-' || b == '.' || b == '_';
}

// The value of each byte as a hex digit, 255 for a byte that is none.
struct DigitTable {
    uint8_t value[256];
    constexpr DigitTable() : value() {
        for (int c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
                       : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                       : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
                                              : uint8_t{255};
    }
};
constexpr DigitTable kDigits;

inline uint8_t DigitValue(uint8_t c) {
    return kDigits.value[c];
}

}  // namespace

template <bool Upper>
std::string URLEncoder::Encode(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    const char* digits = ToHexChar<Upper>::kDigits;
    std::string out;
    out.resize(size * 3);
    char* o = &out[0];
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = p[i];
        if (Kept(b)) {
            *o++ = static_cast<char>(b);
        } else if (b == ' ') {
            *o++ = '+';
        } else {
            o[0] = '%';
            o[1] = digits[b >> 4];
            o[2] = digits[b & 0x0F];
            o += 3;
        }
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

template std::string URLEncoder::Encode<true>(const void*, size_t);
template std::string URLEncoder::Encode<false>(const void*, size_t);

namespace {

// Sixteen bytes, in the compiler's vector registers (SSE2, NEON) where the target has them.
typedef uint8_t Block __attribute__((vector_size(16)));
typedef int8_t BlockMask __attribute__((vector_size(16)));

// The index of the first byte of the block that `mask` marks (0xFF), 16 when none is marked.
inline size_t FirstMarked(BlockMask mask) {
#if defined(__SSE2__)
    const int bits = _mm_movemask_epi8(reinterpret_cast<__m128i>(mask));
    return bits ? static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits))) : 16;
#else
    uint64_t half[2];
    std::memcpy(half, &mask, sizeof half);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (half[0])
        return static_cast<size_t>(__builtin_ctzll(half[0])) / 8;
    return half[1] ? 8 + static_cast<size_t>(__builtin_ctzll(half[1])) / 8 : 16;
#else
    if (half[0])
        return static_cast<size_t>(__builtin_clzll(half[0])) / 8;
    return half[1] ? 8 + static_cast<size_t>(__builtin_clzll(half[1])) / 8 : 16;
#endif
#endif
}

// Decodes into `out`, which has room for `size` bytes; returns the end of what it wrote. Sixteen
// bytes at a time up to the next "%" ("+" to space), then the escape.
char* DecodeInto(const char* text, size_t size, char* out) {
    size_t i = 0;
    while (i < size) {
        if (size - i >= sizeof(Block)) {
            Block block;
            std::memcpy(&block, text + i, sizeof block);
            const size_t plain = FirstMarked(block == '%');
            // All sixteen are written (the output is never ahead of the input); the ones before
            // the first "%" are kept.
            block ^= reinterpret_cast<Block>(block == '+') & static_cast<uint8_t>('+' ^ ' ');
            std::memcpy(out, &block, sizeof block);
            out += plain;
            i += plain;
            if (plain == sizeof(Block))
                continue;
        }
        const char c = text[i];
        if (c != '%') {
            *out++ = c == '+' ? ' ' : c;
            ++i;
            continue;
        }
        // The escape, and any that follow it straight away (binary payloads are all escapes).
        do {
            if (size - i < 3)
                return out;  // an unfinished escape
            const unsigned value = 16u * DigitValue(static_cast<uint8_t>(text[i + 1])) +
                                   DigitValue(static_cast<uint8_t>(text[i + 2]));
            *out++ = static_cast<char>(value & 0xFF);
            i += 3;
        } while (i < size && text[i] == '%');
    }
    return out;
}

}  // namespace

std::vector<uint8_t> URLEncoder::Decode(const char* text, size_t size) {
    std::vector<uint8_t> out(size);
    char* end = DecodeInto(text, size, reinterpret_cast<char*>(out.data()));
    out.resize(static_cast<size_t>(end - reinterpret_cast<char*>(out.data())));
    return out;
}

void URLEncoder::Decode(const char* text, size_t size, std::string* out) {
    // A short text goes through the stack, which spares the string's zero fill.
    char stack[256];
    if (size <= sizeof stack) {
        out->assign(stack, static_cast<size_t>(DecodeInto(text, size, stack) - stack));
        return;
    }
    out->resize(size);
    char* begin = &(*out)[0];
    out->resize(static_cast<size_t>(DecodeInto(text, size, begin) - begin));
}

}  // namespace Kiv
