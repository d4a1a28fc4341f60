#include "kiv/URLEncoder.h"

#include <cstring>

namespace Kiv {
namespace {

inline bool Kept(uint8_t b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
           b == '-' || b == '.' || b == '_';
}

inline uint8_t DigitValue(uint8_t c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    return 255;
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

// Decodes into `out`, which has room for `size` bytes; returns the end of what it wrote. Runs of
// plain bytes are copied whole.
char* DecodeInto(const char* text, size_t size, char* out) {
    size_t i = 0;
    while (i < size) {
        size_t plain = i;
        while (plain < size && text[plain] != '%' && text[plain] != '+')
            ++plain;
        std::memcpy(out, text + i, plain - i);
        out += plain - i;
        i = plain;
        if (i == size)
            break;
        if (text[i] == '+') {
            *out++ = ' ';
            ++i;
        } else if (size - i < 3) {
            break;  // an unfinished escape
        } else {
            const unsigned value = 16u * DigitValue(static_cast<uint8_t>(text[i + 1])) +
                                   DigitValue(static_cast<uint8_t>(text[i + 2]));
            *out++ = static_cast<char>(value & 0xFF);
            i += 3;
        }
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
    out->resize(size);
    char* begin = &(*out)[0];
    out->resize(static_cast<size_t>(DecodeInto(text, size, begin) - begin));
}

}  // namespace Kiv
