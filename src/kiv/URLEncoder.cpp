/*
 * Converts raw bytes to percent-encoded text and back. Encoding fills a worst-case buffer and
 * trims it; decoding runs a three-state machine that carries half an escape from one byte to the
 * next. Both work on locals alone, and the hex case is chosen at compile time.
 */
#include "kiv/URLEncoder.h"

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

std::vector<uint8_t> URLEncoder::Decode(const char* text, size_t size) {
    enum { kPlain, kFirstDigit, kSecondDigit } state = kPlain;
    std::vector<uint8_t> out;
    out.reserve(size);
    unsigned high = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        switch (state) {
            case kPlain:
                if (c == '%')
                    state = kFirstDigit;
                else
                    out.push_back(c == '+' ? uint8_t{0x20} : c);
                break;
            case kFirstDigit:
                high = 16u * DigitValue(c);
                state = kSecondDigit;
                break;
            case kSecondDigit:
                // A non-digit's 255 wraps into the low byte: "%G1" gives 16 * 255 + 1 = 4081,
                // stored as 0xF1.
                out.push_back(static_cast<uint8_t>((high + DigitValue(c)) & 0xFF));
                state = kPlain;
                break;
        }
    }
    return out;
}

}  // namespace Kiv
