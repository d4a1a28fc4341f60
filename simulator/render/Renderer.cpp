#include "simulator/render/Renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "host/image/Texture.h"
#include "host/log/LogEcho.h"
#include "platform/bones/ArmatureDisplay.h"
#include "platform/core/Ref.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "platform/scene/Sprite.h"
#include "simulator/render/Font.h"

namespace host {

namespace {

// Local coordinates to frame pixels (origin bottom left). Nodes only translate and scale, so the
// map is axis-aligned: X = a * x + tx, Y = d * y + ty.
struct Transform {
    float a = 1, d = 1, tx = 0, ty = 0;

    Transform child(const Node& n) const {
        const Vec2 p = n.position(), anchor = n.anchorPoint();
        const Size s = n.contentSize();
        const float sx = n.scaleX(), sy = n.scaleY();
        Transform t;
        t.a = a * sx;
        t.d = d * sy;
        t.tx = a * (p.x - sx * anchor.x * s.width) + tx;
        t.ty = d * (p.y - sy * anchor.y * s.height) + ty;
        return t;
    }
};

// The pixels drawing may touch: the design area of the show-all view.
struct Clip {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open, bottom-left origin
};

// Pixels whose centres lie in [lo, hi), clipped to [clipLo, clipHi). Empty when an edge is not a
// finite number; edges are clipped before they become ints, so a node scaled or placed far beyond
// the screen still covers what it should.
void PixelSpan(float lo, float hi, int clipLo, int clipHi, int* first, int* end) {
    *first = *end = clipLo;
    if (!std::isfinite(lo) || !std::isfinite(hi))
        return;
    if (lo > hi)
        std::swap(lo, hi);
    const float loClipped = std::clamp(lo - 0.5f, static_cast<float>(clipLo), static_cast<float>(clipHi));
    const float hiClipped = std::clamp(hi - 0.5f, static_cast<float>(clipLo), static_cast<float>(clipHi));
    *first = static_cast<int>(std::ceil(loClipped));
    *end = static_cast<int>(std::ceil(hiClipped));
}

inline uint8_t* PixelAt(Frame* f, int x, int y) {
    return &f->rgba[(static_cast<size_t>(f->height - 1 - y) * f->width + x) * 4];
}

// x / 255 rounded, exact for 0 <= x <= 65535.
inline uint32_t Div255(uint32_t x) {
    return ((x + 128) * 257) >> 16;
}

// Blends a premultiplied colour (alpha a) over an opaque frame pixel.
inline void BlendPremultiplied(uint8_t* dst, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    if (a == 0)
        return;
    const uint32_t keep = 255 - a;
    dst[0] = static_cast<uint8_t>(r + Div255(dst[0] * keep));
    dst[1] = static_cast<uint8_t>(g + Div255(dst[1] * keep));
    dst[2] = static_cast<uint8_t>(b + Div255(dst[2] * keep));
    dst[3] = 255;
}

// A picture with its colours multiplied by their alpha, so that sampling between texels does not
// bleed the colour of transparent ones. Rows from the top.
struct Premultiplied {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;

    explicit Premultiplied(const Texture& t) : width(t.width()), height(t.height()) {
        const std::vector<uint8_t>& in = t.pixels();
        if (width <= 0 || height <= 0 || in.size() < static_cast<size_t>(width) * height * 4) {
            width = height = 0;
            return;
        }
        rgba.resize(static_cast<size_t>(width) * height * 4);
        for (size_t i = 0; i < rgba.size(); i += 4) {
            const uint32_t a = in[i + 3];
            rgba[i] = static_cast<uint8_t>(Div255(in[i] * a));
            rgba[i + 1] = static_cast<uint8_t>(Div255(in[i + 1] * a));
            rgba[i + 2] = static_cast<uint8_t>(Div255(in[i + 2] * a));
            rgba[i + 3] = static_cast<uint8_t>(a);
        }
    }
};

// Draws a picture into the local rectangle (0, 0)-(width, height) of `t`, sampled bilinearly:
// each frame row first mixes the two picture rows it falls between, then each pixel the two
// columns.
void DrawPicture(Frame* f, const Clip& clip, const Transform& t, const Premultiplied& p) {
    const int tw = p.width, th = p.height;
    if (tw <= 0 || th <= 0 || t.a == 0 || t.d == 0)
        return;
    int x0, x1, y0, y1;
    PixelSpan(t.tx, t.tx + t.a * tw, clip.x0, clip.x1, &x0, &x1);
    PixelSpan(t.ty, t.ty + t.d * th, clip.y0, clip.y1, &y0, &y1);
    if (x0 >= x1 || y0 >= y1)
        return;
    struct Column {
        int u0, u1;   // picture columns, clamped to the picture
        uint32_t w1;  // weight of u1, 0..256
    };
    std::vector<Column> columns(static_cast<size_t>(x1 - x0));
    int first = tw, last = 0;
    for (int x = x0; x < x1; ++x) {
        const float u = (x + 0.5f - t.tx) / t.a - 0.5f;
        const float fu = std::floor(u);
        const int iu = static_cast<int>(fu);
        Column c{std::clamp(iu, 0, tw - 1), std::clamp(iu + 1, 0, tw - 1),
                 static_cast<uint32_t>((u - fu) * 256)};
        first = std::min(first, std::min(c.u0, c.u1));
        last = std::max(last, std::max(c.u0, c.u1));
        columns[static_cast<size_t>(x - x0)] = c;
    }
    // One mixed row: 4 channels of 16 bits (value times 256) for the picture columns in use.
    std::vector<uint32_t> mixed(static_cast<size_t>(tw) * 4);
    for (int y = y0; y < y1; ++y) {
        // Picture rows run from the top; local y runs up from the bottom.
        const float v = th - (y + 0.5f - t.ty) / t.d - 0.5f;
        const float fv = std::floor(v);
        const int iv = static_cast<int>(fv);
        const uint32_t wv1 = static_cast<uint32_t>((v - fv) * 256), wv0 = 256 - wv1;
        const uint8_t* r0 = &p.rgba[static_cast<size_t>(std::clamp(iv, 0, th - 1)) * tw * 4];
        const uint8_t* r1 = &p.rgba[static_cast<size_t>(std::clamp(iv + 1, 0, th - 1)) * tw * 4];
        for (int k = first * 4; k < (last + 1) * 4; ++k)
            mixed[static_cast<size_t>(k)] = r0[k] * wv0 + r1[k] * wv1;
        uint8_t* __restrict dst = PixelAt(f, x0, y);
        const uint32_t* __restrict m = mixed.data();
        const Column* __restrict cols = columns.data();
        for (int x = 0; x < x1 - x0; ++x, dst += 4) {
            const Column c = cols[x];
            const uint32_t wu1 = c.w1, wu0 = 256 - wu1;
            const uint32_t* m0 = m + c.u0 * 4;
            const uint32_t* m1 = m + c.u1 * 4;
            uint32_t v[4];
            for (int k = 0; k < 4; ++k)
                v[k] = (m0[k] * wu0 + m1[k] * wu1 + 32768) >> 16;
            const uint32_t a = v[3];
            if (a == 255) {
                const uint32_t out = v[0] | v[1] << 8 | v[2] << 16 | 0xFF000000u;
                std::memcpy(dst, &out, 4);
            } else if (a != 0) {
                BlendPremultiplied(dst, std::min(v[0], a), std::min(v[1], a), std::min(v[2], a), a);
            }
        }
    }
}

// Draws a coverage mask (rows from the top) with its top-left corner at pixel (left, top) in one
// colour.
void DrawMask(Frame* f, const Clip& clip, const TextMask& m, int left, int top, Color4 color) {
    if (color.a == 0)
        return;
    for (int row = 0; row < m.height; ++row) {
        const int y = top - row;
        if (y < clip.y0 || y >= clip.y1)
            continue;
        const uint8_t* cov = &m.coverage[static_cast<size_t>(row) * m.width];
        for (int col = 0; col < m.width; ++col) {
            const int x = left + col;
            if (!cov[col] || x < clip.x0 || x >= clip.x1)
                continue;
            const uint32_t a = Div255(cov[col] * color.a);
            BlendPremultiplied(PixelAt(f, x, y), Div255(color.r * a), Div255(color.g * a),
                               Div255(color.b * a), a);
        }
    }
}

// A box blur of `radius` pixels each way, run twice for a softer edge; the mask grows by the
// blur on every side.
TextMask Blurred(const TextMask& m, int radius) {
    TextMask out;
    out.width = m.width + 4 * radius;
    out.height = m.height + 4 * radius;
    out.coverage.assign(static_cast<size_t>(out.width) * out.height, 0);
    for (int row = 0; row < m.height; ++row)
        std::memcpy(&out.coverage[static_cast<size_t>(row + 2 * radius) * out.width + 2 * radius],
                    &m.coverage[static_cast<size_t>(row) * m.width], static_cast<size_t>(m.width));
    std::vector<uint32_t> line;
    const int span = 2 * radius + 1;
    auto pass = [&](int count, int length, int stride, int step) {
        line.resize(static_cast<size_t>(length));
        for (int i = 0; i < count; ++i) {
            uint8_t* p = &out.coverage[static_cast<size_t>(i) * stride];
            for (int k = 0; k < length; ++k)
                line[static_cast<size_t>(k)] = p[static_cast<size_t>(k) * step];
            uint32_t sum = 0;
            for (int k = -radius; k < length + radius; ++k) {
                if (k + radius < length)
                    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): k + radius is never negative.
                    sum += line[static_cast<size_t>(k + radius)];
                if (k - radius - 1 >= 0)
                    sum -= line[static_cast<size_t>(k - radius - 1)];
                if (k >= 0 && k < length)
                    p[static_cast<size_t>(k) * step] = static_cast<uint8_t>(sum / span);
            }
        }
    };
    for (int times = 0; times < 2; ++times) {
        pass(out.height, out.width, out.width, 1);
        pass(out.width, out.height, 1, out.width);
    }
    return out;
}

struct DefaultFontState {
    std::string file;  // found by init(); the font is read from it when first needed
    std::unique_ptr<Font> font;
    bool tried = false;
};

DefaultFontState& DefaultFontFile() {
    static auto* state = new DefaultFontState;  // lives to process end with the measure
    return *state;
}

// The default font, read the first time a label is measured or drawn: a run that shows no text
// never pays for it. Null before init() or when the file could not be read.
Font* DefaultFont() {
    DefaultFontState& s = DefaultFontFile();
    if (!s.font && !s.tried && !s.file.empty()) {
        s.tried = true;
        std::string why;
        s.font = Font::Load(s.file, &why);
        if (s.font) {
            s.font->setFallback(Font::FindFallbackFile());
        } else {
            host::FlushLogEcho();  // the first label may be measured in the middle of a frame
            std::fprintf(stderr, "labels are drawn without text: %s\n", why.c_str());
            Label::SetMeasure(nullptr);
        }
    }
    return s.font.get();
}

Size MeasureWithFont(const std::string& text, const std::string&, float size) {
    Font* font = DefaultFont();
    return font ? font->measure(text, size) : Size{};
}

}  // namespace

struct Renderer::State {
    // Rasterised texts by size and text: labels keep their text across frames.
    std::unordered_map<std::string, TextMask> masks;
    // Premultiplied copies of the pictures drawn in the last frame; the reference keeps a freed
    // picture's address from being taken by a new one while its entry lives.
    struct Picture {
        RefPtr<Texture> texture;
        Premultiplied pixels;
        unsigned long long drawn;
    };
    std::unordered_map<const Texture*, Picture> pictures;
    unsigned long long draws = 0;

    const Premultiplied& picture(Texture* t) {
        auto it = pictures.find(t);
        if (it == pictures.end())
            it = pictures.emplace(t, Picture{RefPtr<Texture>(t), Premultiplied(*t), draws}).first;
        it->second.drawn = draws;
        return it->second.pixels;
    }
    // Drops the copies of pictures the last frame did not draw.
    void forgetUnused() {
        for (auto it = pictures.begin(); it != pictures.end();)
            it = it->second.drawn == draws ? std::next(it) : pictures.erase(it);
    }

    const TextMask& mask(const std::string& text, float pixels, int blur) {
        std::string key = std::to_string(pixels) + "/" + std::to_string(blur) + "/" + text;
        auto it = masks.find(key);
        if (it != masks.end())
            return it->second;
        if (masks.size() >= 512)
            masks.clear();
        TextMask m = DefaultFont()->rasterise(text, pixels);
        if (blur > 0 && m.width > 0)
            m = Blurred(m, blur);
        return masks.emplace(std::move(key), std::move(m)).first->second;
    }

    void drawLabel(Frame* f, const Clip& clip, const Transform& t, const Label& label) {
        if (!DefaultFont() || label.text().empty())
            return;
        const float sx = std::fabs(t.a), sy = std::fabs(t.d);
        const float pixels = label.fontSize() * sy;
        if (pixels < 1 || sx == 0)
            return;
        // The content box's top-left corner in pixels; the text hangs from it.
        const Size box = label.contentSize();
        const float left = std::min(t.tx, t.tx + t.a * box.width);
        const float top = std::max(t.ty, t.ty + t.d * box.height);
        // Far beyond any screen (or not a number) it is not drawn: the pixel sums below stay ints.
        constexpr float kFar = 1e8f;
        if (!(std::fabs(left) < kFar && std::fabs(top) < kFar))
            return;
        const int ix = static_cast<int>(std::lround(left));
        const int iy = static_cast<int>(std::lround(top)) - 1;
        const Size off = label.shadowOffset();
        if (label.hasShadow() && std::fabs(off.width * sx) < kFar && std::fabs(off.height * sy) < kFar) {
            const int blur = static_cast<int>(std::lround(label.shadowBlur() * sy));
            const TextMask& shadow = mask(label.text(), pixels, blur);
            DrawMask(f, clip, shadow, ix + static_cast<int>(std::lround(off.width * sx)) - 2 * blur,
                     iy + static_cast<int>(std::lround(off.height * sy)) + 2 * blur, label.shadowColor());
        }
        DrawMask(f, clip, mask(label.text(), pixels, 0), ix, iy, label.textColor());
    }

    void drawSelf(Frame* f, const Clip& clip, const Transform& t, Node* n) {
        if (auto* sprite = dynamic_cast<Sprite*>(n)) {
            if (sprite->texture())
                DrawPicture(f, clip, t, picture(sprite->texture()));
        } else if (auto* label = dynamic_cast<Label*>(n)) {
            drawLabel(f, clip, t, *label);
        } else if (auto* display = dynamic_cast<bones::ArmatureDisplay*>(n)) {
            if (Texture* tex = display->texture()) {
                // Without posing the bones, the atlas picture stands in, centred on the display.
                const Size s = display->contentSize();
                const Vec2 anchor = display->anchorPoint();
                Transform c = t;
                c.tx += t.a * (anchor.x * s.width - tex->width() / 2.0f);
                c.ty += t.d * (anchor.y * s.height - tex->height() / 2.0f);
                DrawPicture(f, clip, c, picture(tex));
            }
        }
    }

    void visit(Frame* f, const Clip& clip, const Transform& parent, Node* n) {
        if (!n->isVisible())
            return;
        const Transform t = parent.child(*n);
        const auto& children = n->children();
        size_t i = 0;
        for (; i < children.size() && children[i]->zOrder() < 0; ++i)
            visit(f, clip, t, children[i]);
        drawSelf(f, clip, t, n);
        for (; i < children.size(); ++i)
            visit(f, clip, t, children[i]);
    }
};

Renderer::Renderer() : state_(std::make_unique<State>()) {}

Renderer& Renderer::Get() {
    static auto* r = new Renderer;  // lives to process end, as the scene graph does
    return *r;
}

bool Renderer::init(std::string* why) {
    if (!DefaultFontFile().file.empty())
        return true;
    const std::string file = Font::FindDefaultFile();
    if (file.empty()) {
        if (why)
            *why =
                "no TrueType font found: install the Debian package fonts-dejavu-core "
                "(DejaVu Sans, also looked up with fc-match)";
        return false;
    }
    DefaultFontFile().file = file;
    state_->masks.clear();
    Label::SetMeasure(MeasureWithFont);
    return true;
}

bool Renderer::ready() const {
    return !DefaultFontFile().file.empty();
}

void Renderer::drawRunningScene(Frame* frame) {
    drawTree(SceneManager::Get().runningScene(), frame);
}

void Renderer::drawTree(Node* root, Frame* frame) {
    const GlView& view = GlView::Get();
    const Size fs = view.frameSize();
    frame->reset(static_cast<int>(std::lround(fs.width)), static_cast<int>(std::lround(fs.height)),
                 Color4{0, 0, 0, 255});
    ++state_->draws;
    if (!root || frame->width == 0 || frame->height == 0) {
        state_->forgetUnused();
        return;
    }
    const float s = view.scale();
    const Vec2 o = view.viewportOrigin();
    const Size design = view.designResolution();
    Clip clip;
    clip.x0 = std::max(0, static_cast<int>(std::lround(o.x)));
    clip.y0 = std::max(0, static_cast<int>(std::lround(o.y)));
    clip.x1 = std::min(frame->width, static_cast<int>(std::lround(o.x + design.width * s)));
    clip.y1 = std::min(frame->height, static_cast<int>(std::lround(o.y + design.height * s)));
    Transform view_t;
    view_t.a = view_t.d = s;
    view_t.tx = o.x;
    view_t.ty = o.y;
    state_->visit(frame, clip, view_t, root);
    state_->forgetUnused();
}

}  // namespace host
