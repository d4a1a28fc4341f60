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
    // Three characters is the most one byte can need, so the loop writes without bounds checks; "a
    // " reserves 6 and is cut to 2.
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

// The template body lives in this source file, so other files link against these two
// instantiations.
template std::string URLEncoder::Encode<true>(const void*, size_t);
template std::string URLEncoder::Encode<false>(const void*, size_t);

namespace {

// Sixteen bytes, in the compiler's vector registers (SSE2, NEON) where the target has them.
typedef uint8_t Block __attribute__((vector_size(16)));
typedef int8_t BlockMask __attribute__((vector_size(16)));

// One bit for each byte of the block that `mask` marks (0xFF), the first byte lowest.
inline unsigned Marks(BlockMask mask) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(mask)));
#else
    // Each half's bytes (0 or 1 after the "and") gathered in its top byte by one multiplication.
    uint64_t half[2];
    std::memcpy(half, &mask, sizeof half);
    unsigned bits = 0;
    for (int h = 0; h < 2; ++h) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        half[h] = __builtin_bswap64(half[h]);
#endif
        bits |= static_cast<unsigned>(((half[h] & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56)
                << (8 * h);
    }
    return bits;
#endif
}

inline Block Load(const char* text) {
    Block block;
    std::memcpy(&block, text, sizeof block);
    return block;
}

inline unsigned FirstBit(unsigned bits) {
    return static_cast<unsigned>(__builtin_ctz(bits));
}

// "+" to space in a block.
inline Block Spaced(Block block) {
    return block ^ (reinterpret_cast<Block>(block == '+') & static_cast<uint8_t>('+' ^ ' '));
}

// Decodes into `out`, which has room for `size` bytes; returns the end of what it wrote. Sixteen
// bytes at a time up to the next "%" ("+" to space), then the escape. Each block is written whole
// (the output is never ahead of the input) and kept up to its first "%".
char* DecodeInto(const char* text, size_t size, char* out) {
    const char* end = text + size;
    const auto escape = [&out](const char* at) {
        *out++ = static_cast<char>(
            (16u * DigitValue(static_cast<uint8_t>(at[1])) + DigitValue(static_cast<uint8_t>(at[2]))) & 0xFF);
    };
    while (end - text >= static_cast<ptrdiff_t>(sizeof(Block))) {
        const Block block = Load(text);
        const unsigned marks = Marks(block == '%');
        const Block spaced = Spaced(block);
        std::memcpy(out, &spaced, sizeof spaced);
        if (!marks) {
            text += sizeof(Block);
            out += sizeof(Block);
            continue;
        }
        const unsigned plain = FirstBit(marks);
        text += plain;
        out += plain;
        // The escape, and any that follow it straight away (binary payloads are all escapes).
        do {
            if (end - text < 3)
                return out;  // an unfinished escape
            escape(text);
            text += 3;
        } while (text != end && *text == '%');
    }
    while (text != end) {
        if (*text != '%') {
            *out++ = *text == '+' ? ' ' : *text;
            ++text;
            continue;
        }
        if (end - text < 3)
            return out;  // an unfinished escape
        escape(text);
        text += 3;
    }
    return out;
}

// The first byte in [text, end) that is one of the four given (repeats allowed), or `end`.
inline const char* FirstOf(const char* text, const char* end, char a, char b, char c, char d) {
    const auto marks = [&](Block block) {
        return Marks((block == static_cast<uint8_t>(a)) | (block == static_cast<uint8_t>(b)) |
                     (block == static_cast<uint8_t>(c)) | (block == static_cast<uint8_t>(d)));
    };
    for (; end - text >= 64; text += 64) {
        const unsigned m0 = marks(Load(text)), m1 = marks(Load(text + 16));
        const unsigned m2 = marks(Load(text + 32)), m3 = marks(Load(text + 48));
        const uint64_t all = m0 | m1 << 16 | uint64_t{m2} << 32 | uint64_t{m3} << 48;
        if (all)
            return text + __builtin_ctzll(all);
    }
    for (; end - text >= 16; text += 16) {
        if (const unsigned m = marks(Load(text)))
            return text + FirstBit(m);
    }
    while (text < end && *text != a && *text != b && *text != c && *text != d)
        ++text;
    return text;
}

// The first `separator` or `stop` in [text, end), or `end`. The library's byte search is the
// faster one over a long text, for a single byte.
inline const char* FieldEnd(const char* text, const char* end, char separator, char stop) {
    if (separator != stop || end - text < 64)
        return FirstOf(text, end, separator, stop, separator, stop);
    const void* found = std::memchr(text, separator, static_cast<size_t>(end - text));
    return found ? static_cast<const char*>(found) : end;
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
        out->assign(stack,
                    static_cast<size_t>(DecodeInto(text + plain, size - plain, stack + plain) - stack));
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

size_t URLEncoder::DecodeFields(const char* text, size_t size, char separator, char stop,
                                std::vector<std::string>* fields) {
    const char* end = text + size;
    const char* at = text;
    size_t count = 0;
    for (;;) {
        if (count == fields->size())
            fields->emplace_back();
        std::string* out = &(*fields)[count++];
        // Most fields (keys, names, numbers) have nothing to decode: one scan, one copy. The
        // others are measured first, then decoded in bulk.
        const char* mark = FirstOf(at, end, separator, stop, '%', '+');
        if (mark == end || *mark == separator || *mark == stop) {
            AssignPlain(at, static_cast<size_t>(mark - at), out);
            at = mark;
        } else {
            const char* fieldEnd = FieldEnd(mark, end, separator, stop);
            DecodeAfter(at, static_cast<size_t>(fieldEnd - at), static_cast<size_t>(mark - at), out);
            at = fieldEnd;
        }
        if (at == end || *at != separator)
            break;
        ++at;
    }
    fields->resize(count);
    return static_cast<size_t>(at - text);
}

}  // namespace Kiv
