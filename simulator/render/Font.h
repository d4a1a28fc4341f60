// A TrueType font that measures and rasterises lines of text. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/scene/Geometry.h"

namespace host {

// A coverage mask of drawn text: one byte a pixel (0 empty, 255 covered), rows from the top.
struct TextMask {
    int width = 0, height = 0;
    std::vector<uint8_t> coverage;
};

class Font {
  public:
    // The default font file: DejaVu Sans at its Debian location, else what fontconfig's fc-match
    // names for it. Empty when neither exists.
    static std::string FindDefaultFile();
    // The font for glyphs the default one lacks (Chinese, Japanese, Korean): Droid Sans Fallback
    // at its Debian location. Empty when it is not installed.
    static std::string FindFallbackFile();
    // Loads `path`; null (with the reason in `why`) when it is missing or not a TrueType font.
    static std::unique_ptr<Font> Load(const std::string& path, std::string* why);
    ~Font();

    // Glyphs this font lacks come from the font file `path` when it has them (else this font's
    // missing-glyph box). The file is read the first time such a glyph is measured or drawn; one
    // that cannot be read is as one without the glyph.
    void setFallback(const std::string& path);

    // Size of the text at `size` units a line: the widest line by the number of lines. Lines are
    // split at '\n'; text is UTF-8.
    Size measure(const std::string& text, float size) const;
    // The text drawn at `size` pixels a line, lines centred on the widest; the mask is the
    // measured size rounded up (empty beyond 2^26 pixels). Deterministic for one font, text and
    // size.
    TextMask rasterise(const std::string& text, float size) const;

  private:
    Font() = default;
    struct Data;
    std::unique_ptr<Data> d_;
};

}  // namespace host
