#include "simulator/render/Font.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

// The rasteriser's functions stay inside this file, so a program with its own copy links cleanly.
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_truetype.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace host {

namespace {

// Where Debian's fonts-dejavu-core puts the font.
const char kDebianFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Where Debian's fonts-droid-fallback puts its font of Chinese, Japanese and Korean glyphs.
const char kDebianFallback[] = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

bool IsFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Asks fontconfig for the file of the font family; the command is fixed, never built from input.
std::string AskFontconfig() {
    FILE* p = popen("fc-match -f '%{file}' 'DejaVu Sans' 2>/dev/null", "r");
    if (!p)
        return "";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The file's bytes, read in blocks: a character-wise copy of a font of some hundred kilobytes
// costs a few milliseconds of every start that draws a label. False only when it cannot be
// opened; a read that breaks off keeps what came, which then fails as a font.
bool ReadFile(const std::string& path, std::vector<unsigned char>* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(path, ec); !ec)
        out->reserve(static_cast<size_t>(size));
    unsigned char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// Next code point of UTF-8 text; malformed bytes come out as U+FFFD one byte at a time.
uint32_t NextCodePoint(const std::string& s, size_t* i) {
    unsigned char c = static_cast<unsigned char>(s[(*i)++]);
    if (c < 0x80)
        return c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0 || *i + extra > s.size())
        return 0xFFFD;
    uint32_t cp = c & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[*i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (cc & 0x3F);
    }
    *i += extra;
    return cp;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    return lines;
}

}  // namespace

struct Font::Data {
    std::vector<unsigned char> bytes;
    stbtt_fontinfo info{};
    int ascent = 0, descent = 0, lineGap = 0;
    // The font asked for glyphs this one lacks; loaded the first time one is needed, since most
    // texts never need it and it is several megabytes.
    std::string fallbackPath;
    mutable std::unique_ptr<Font> fallback;
    mutable bool fallbackTried = false;

    // A glyph and the font it comes from.
    struct Glyph {
        const Data* font;
        int index;
    };

    float scaleFor(float size) const { return stbtt_ScaleForPixelHeight(&info, size); }
    float lineHeight(float size) const { return (ascent - descent + lineGap) * scaleFor(size); }

    // This font's glyph for `cp`, else the fallback's, else this font's missing-glyph box.
    Glyph glyph(uint32_t cp) const {
        const int g = stbtt_FindGlyphIndex(&info, static_cast<int>(cp));
        if (g != 0 || fallbackPath.empty() || cp < 0x80)
            return {this, g};
        if (!fallbackTried) {
            fallbackTried = true;
            fallback = Font::Load(fallbackPath, nullptr);
        }
        if (fallback) {
            const Data* other = fallback->d_.get();
            const int og = stbtt_FindGlyphIndex(&other->info, static_cast<int>(cp));
            if (og != 0)
                return {other, og};
        }
        return {this, g};
    }

    // Advance of `g` after `prev` (kerning only between glyphs of one font), in pixels.
    static float advance(const Glyph& prev, const Glyph& g, float size) {
        const float scale = g.font->scaleFor(size);
        int adv = 0, bearing = 0;
        stbtt_GetGlyphHMetrics(&g.font->info, g.index, &adv, &bearing);
        float x = adv * scale;
        if (prev.font == g.font && prev.index)
            x += stbtt_GetGlyphKernAdvance(&g.font->info, prev.index, g.index) * scale;
        return x;
    }

    // Width of one line at `size`, with kerning.
    float lineWidth(const std::string& line, float size) const {
        float x = 0;
        Glyph prev{nullptr, 0};
        for (size_t i = 0; i < line.size();) {
            const Glyph g = glyph(NextCodePoint(line, &i));
            x += advance(prev, g, size);
            prev = g;
        }
        return x;
    }
};

std::string Font::FindDefaultFile() {
    if (IsFile(kDebianFont))
        return kDebianFont;
    std::string asked = AskFontconfig();
    return IsFile(asked) ? asked : "";
}

std::string Font::FindFallbackFile() {
    return IsFile(kDebianFallback) ? kDebianFallback : "";
}

void Font::setFallback(const std::string& path) {
    d_->fallbackPath = path;
    d_->fallback.reset();
    d_->fallbackTried = false;
}

std::unique_ptr<Font> Font::Load(const std::string& path, std::string* why) {
    auto d = std::make_unique<Data>();
    if (!ReadFile(path, &d->bytes)) {
        if (why)
            *why = "cannot read the font file '" + path + "'";
        return nullptr;
    }
    int offset = stbtt_GetFontOffsetForIndex(d->bytes.data(), 0);
    if (d->bytes.size() < 12 || offset < 0 || !stbtt_InitFont(&d->info, d->bytes.data(), offset)) {
        if (why)
            *why = "'" + path + "' is not a TrueType font";
        return nullptr;
    }
    stbtt_GetFontVMetrics(&d->info, &d->ascent, &d->descent, &d->lineGap);
    std::unique_ptr<Font> f(new Font);
    f->d_ = std::move(d);
    return f;
}

Font::~Font() = default;

Size Font::measure(const std::string& text, float size) const {
    if (size <= 0)
        return Size{};
    std::vector<std::string> lines = SplitLines(text);
    float widest = 0;
    for (const std::string& line : lines)
        widest = std::max(widest, d_->lineWidth(line, size));
    return Size{widest, d_->lineHeight(size) * static_cast<float>(lines.size())};
}

TextMask Font::rasterise(const std::string& text, float size) const {
    TextMask mask;
    if (size <= 0)
        return mask;
    Size box = measure(text, size);
    // A text far larger than any screen is not drawn rather than allocated.
    constexpr double kMostPixels = 1 << 26;
    if (!(box.width > 0 && box.height > 0) || static_cast<double>(box.width) * box.height > kMostPixels)
        return mask;
    mask.width = static_cast<int>(std::ceil(box.width));
    mask.height = static_cast<int>(std::ceil(box.height));
    mask.coverage.assign(static_cast<size_t>(mask.width) * mask.height, 0);

    const float lineHeight = d_->lineHeight(size), ascent = d_->ascent * d_->scaleFor(size);
    std::vector<std::string> lines = SplitLines(text);
    std::vector<unsigned char> glyph;
    for (size_t li = 0; li < lines.size(); ++li) {
        const std::string& line = lines[li];
        float x = (box.width - d_->lineWidth(line, size)) / 2;
        const float baseline = lineHeight * static_cast<float>(li) + ascent;
        Data::Glyph prev{nullptr, 0};
        for (size_t i = 0; i < line.size();) {
            const Data::Glyph glyphAt = d_->glyph(NextCodePoint(line, &i));
            const stbtt_fontinfo* info = &glyphAt.font->info;
            const int g = glyphAt.index;
            const float scale = glyphAt.font->scaleFor(size);
            // The advance below adds this glyph's own width too; the kerning comes first.
            if (prev.font == glyphAt.font && prev.index)
                x += stbtt_GetGlyphKernAdvance(info, prev.index, g) * scale;
            prev = glyphAt;
            int advance = 0, bearing = 0;
            stbtt_GetGlyphHMetrics(info, g, &advance, &bearing);
            const float left = std::floor(x);
            const float shift = x - left;
            int x0, y0, x1, y1;
            stbtt_GetGlyphBitmapBoxSubpixel(info, g, scale, scale, shift, 0, &x0, &y0, &x1, &y1);
            const int w = x1 - x0, h = y1 - y0;
            if (w > 0 && h > 0) {
                glyph.assign(static_cast<size_t>(w) * h, 0);
                stbtt_MakeGlyphBitmapSubpixel(info, glyph.data(), w, h, w, scale, scale, shift, 0, g);
                // Glyphs of neighbouring letters may overlap: keep the stronger coverage.
                const int ox = static_cast<int>(left) + x0;
                const int oy = static_cast<int>(std::floor(baseline)) + y0;
                for (int row = 0; row < h; ++row) {
                    int my = oy + row;
                    if (my < 0 || my >= mask.height)
                        continue;
                    for (int col = 0; col < w; ++col) {
                        int mx = ox + col;
                        if (mx < 0 || mx >= mask.width)
                            continue;
                        uint8_t& dst = mask.coverage[static_cast<size_t>(my) * mask.width + mx];
                        dst = std::max(dst, glyph[static_cast<size_t>(row) * w + col]);
                    }
                }
            }
            x += advance * scale;
        }
    }
    return mask;
}

}  // namespace host
