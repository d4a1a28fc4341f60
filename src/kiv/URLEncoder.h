// Percent encoding of bridge message fields and download URLs. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kiv {

// Nibble to hex digit: ToHexChar<true> upper-case, ToHexChar<false> lower-case.
template <bool Upper>
struct ToHexChar {
    static constexpr char kDigits[17] = "0123456789ABCDEF";
    char operator[](unsigned nibble) const { return kDigits[nibble & 0x0F]; }
};
template <>
struct ToHexChar<false> {
    static constexpr char kDigits[17] = "0123456789abcdef";
    char operator[](unsigned nibble) const { return kDigits[nibble & 0x0F]; }
};

class URLEncoder {
  public:
    // Letters, digits and "*-._" stay; a space becomes "+"; every other byte "%XY".
    template <bool Upper>
    static std::string Encode(const void* data, size_t size);
    // "%XY" escapes (either case; a non-digit counts as 255), "+" as a space, anything else as
    // itself. An unfinished escape at the end produces nothing. Never fails.
    static std::vector<uint8_t> Decode(const char* text, size_t size);
    // The same decoding into `out` (replacing what it held; not null), keeping its capacity.
    static void Decode(const char* text, size_t size, std::string* out);
    // Decodes, as above, the fields of `text` up to its first `stop` byte (or its end), split at
    // each `separator` (neither byte "%" or "+"; the same byte twice for no stop), into `fields`:
    // one string each, reusing the strings it holds. Returns how many bytes of `text` that was.
    static size_t DecodeFields(const char* text, size_t size, char separator, char stop,
                               std::vector<std::string>* fields);
};

}  // namespace Kiv
