#include "kiv/URLEncoder.h"

#include <cstddef>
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

// The first byte in [text, end) that is one of the four given (repeats allowed), or `end`.
inline const char* FirstOf(const char* text, const char* end, char a, char b, char c, char d) {
    for (; end - text >= static_cast<ptrdiff_t>(sizeof(Block)); text += sizeof(Block)) {
        Block block;
        std::memcpy(&block, text, sizeof block);
        const size_t at = FirstMarked((block == static_cast<uint8_t>(a)) | (block == static_cast<uint8_t>(b)) |
                                      (block == static_cast<uint8_t>(c)) | (block == static_cast<uint8_t>(d)));
        if (at < sizeof(Block))
            return text + at;
    }
    while (text < end && *text != a && *text != b && *text != c && *text != d)
        ++text;
    return text;
}

// Puts the `size` bytes at `text` in `out`. A short field (most are) is copied in place, in two
// overlapping moves of fixed size, without a call; only a change of length reaches the library.
inline void AssignPlain(const char* text, size_t size, std::string* out) {
    if (size > 16) {
        out->assign(text, size);
        return;
    }
    if (out->size() != size)
        out->resize(size);
    char* to = &(*out)[0];
    if (size >= 8) {
        uint64_t head = 0, tail = 0;
        std::memcpy(&head, text, 8);
        std::memcpy(&tail, text + size - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + size - 8, &tail, 8);
    } else if (size >= 4) {
        uint32_t head = 0, tail = 0;
        std::memcpy(&head, text, 4);
        std::memcpy(&tail, text + size - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + size - 4, &tail, 4);
    } else if (size > 0) {
        to[0] = text[0];
        to[size / 2] = text[size / 2];
        to[size - 1] = text[size - 1];
    }
}

// Decodes `size` bytes whose first `plain` have nothing to decode into `out`.
void DecodeAfter(const char* text, size_t size, size_t plain, std::string* out) {
    if (plain == size) {
        AssignPlain(text, size, out);
        return;
    }
    // A short text goes through the stack, which spares the string's zero fill.
    char stack[256];
    if (size <= sizeof stack) {
        std::memcpy(stack, text, plain);
        out->assign(stack, static_cast<size_t>(DecodeInto(text + plain, size - plain, stack + plain) - stack));
        return;
    }
    out->resize(size);
    char* begin = &(*out)[0];
    std::memcpy(begin, text, plain);
    out->resize(static_cast<size_t>(DecodeInto(text + plain, size - plain, begin + plain) - begin));
}

}  // namespace

std::vector<uint8_t> URLEncoder::Decode(const char* text, size_t size) {
    std::vector<uint8_t> out(size);
    char* end = DecodeInto(text, size, reinterpret_cast<char*>(out.data()));
    out.resize(static_cast<size_t>(end - reinterpret_cast<char*>(out.data())));
    return out;
}

void URLEncoder::Decode(const char* text, size_t size, std::string* out) {
    // Most fields (keys, names, numbers) have nothing to decode: one scan, one copy.
    DecodeAfter(text, size, static_cast<size_t>(FirstOf(text, text + size, '%', '+', '%', '+') - text), out);
}

const char* URLEncoder::DecodeField(const char* text, const char* end, char separator, char stop, std::string* out) {
    // One scan finds where a plain field ends; a field with escapes is measured, then decoded in bulk.
    const char* mark = FirstOf(text, end, separator, stop, '%', '+');
    const char* fieldEnd = mark;
    if (mark != end && *mark != separator && *mark != stop)
        fieldEnd = FirstOf(mark, end, separator, stop, separator, stop);
    DecodeAfter(text, static_cast<size_t>(fieldEnd - text), static_cast<size_t>(mark - text), out);
    return fieldEnd;
}

}  // namespace Kiv
