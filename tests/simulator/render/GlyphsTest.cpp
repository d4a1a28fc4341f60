// Glyphs the default font lacks come from the fallback font, and a label wider than the screen is
// clipped at the design area, drawn by the software renderer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Ref.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/Node.h"
#include "simulator/render/Font.h"
#include "simulator/render/Renderer.h"
#include "support/Frames.h"

namespace {

using host::Font;
using host::Frame;
using host::TextMask;

// The comparison is exact, with no tolerance. The dimensions count too, since a 2 by 6 and a 3 by
// 4 mask could hold the same twelve bytes.
bool SameMask(const TextMask& a, const TextMask& b) {
    return a.width == b.width && a.height == b.height && a.coverage == b.coverage;
}

// A fully covered pixel adds 255 and an edge pixel less, so a limit of 255 * 20 means the ink of
// twenty solid pixels.
long Coverage(const TextMask& m) {
    long sum = 0;
    for (uint8_t c : m.coverage)
        sum += c;
    return sum;
}

struct Fonts {
    std::unique_ptr<Font> plain, withFallback;
};

// DejaVu alone and DejaVu with the fallback; the test is skipped where either is not installed.
Fonts LoadFonts() {
    Fonts f;
    std::string why;
    // The file is loaded twice because setFallback changes the font it is called on, and the plain
    // one must stay without a fallback to compare against.
    f.plain = Font::Load(Font::FindDefaultFile(), &why);
    f.withFallback = Font::Load(Font::FindDefaultFile(), &why);
    if (f.withFallback)
        f.withFallback->setFallback(Font::FindFallbackFile());
    return f;
}

TEST(Glyphs, TextsDejaVuLacksAreDrawnFromTheFallback) {
    if (Font::FindFallbackFile().empty())
        GTEST_SKIP() << "fonts-droid-fallback is not installed";
    Fonts f = LoadFonts();
    ASSERT_NE(f.plain, nullptr);
    // Without the fallback each of these is DejaVu's missing-glyph box, the same for all; with it
    // each is its own glyph.
    const std::vector<std::string> texts = {"中", "文", "あ", "한", "載"};
    std::vector<TextMask> drawn;
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        // The plain font must give the same mask for all five texts, which shows that it has none
        // of them and draws its box.
        EXPECT_TRUE(SameMask(f.plain->rasterise(t, 32), f.plain->rasterise(texts[0], 32)));
        TextMask m = f.withFallback->rasterise(t, 32);
        EXPECT_GT(Coverage(m), 255 * 20);
        EXPECT_GT(m.height, 20);
        // Each new mask is held against all earlier ones, so the five texts make 1 + 2 + 3 + 4 =
        // 10 pairs, and any two drawn alike would fail.
        for (const TextMask& other : drawn)
            EXPECT_FALSE(SameMask(m, other));
        drawn.push_back(std::move(m));
    }
}

TEST(Glyphs, TheFallbackLeavesTextsDejaVuHasAsTheyWere) {
    if (Font::FindFallbackFile().empty())
        GTEST_SKIP() << "fonts-droid-fallback is not installed";
    Fonts f = LoadFonts();
    ASSERT_NE(f.plain, nullptr);
    for (const char* t : {"Loading 42%", "Ærøskøbing", "Привет", "two\nlines", "AVA Wa"}) {
        SCOPED_TRACE(t);
        // Both the pixels and the measured width must match exactly, so having a fallback may not
        // shift even text it has no part in.
        EXPECT_TRUE(SameMask(f.plain->rasterise(t, 24), f.withFallback->rasterise(t, 24)));
        EXPECT_EQ(f.plain->measure(t, 24).width, f.withFallback->measure(t, 24).width);
    }
    // A mixed line is as wide as its parts; its height stays one line of DejaVu.
    const float latin = f.withFallback->measure("Loading ", 24).width;
    // The space belongs to the Latin part, so the two widths add up to the whole line. The small
    // tolerance below allows for float rounding in the sum.
    const float cjk = f.withFallback->measure("加载", 24).width;
    const host::Size mixed = f.withFallback->measure("Loading 加载", 24);
    EXPECT_NEAR(mixed.width, latin + cjk, 0.01);
    EXPECT_EQ(mixed.height, f.plain->measure("Loading", 24).height);
}

TEST(Glyphs, AMissingFallbackFileLeavesTheBox) {
    Fonts f = LoadFonts();
    ASSERT_NE(f.plain, nullptr);
    // This replaces the fallback that LoadFonts may have set. The test needs no fallback font
    // installed, so it has no skip.
    f.withFallback->setFallback("/nonexistent/fallback.ttf");
    EXPECT_TRUE(SameMask(f.plain->rasterise("中", 32), f.withFallback->rasterise("中", 32)));
}

// Gives each test an initialised renderer and an empty scene as the root to which labels are
// added.
class LabelOnScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::ResetEngine();
        std::string why;
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use the root without checking it.
        ASSERT_TRUE(host::Renderer::Get().init(&why)) << why;
        root = host::RefPtr<host::Node>(host::Scene::create());
    }
    void TearDown() override {
        // The scene is let go before the engine is reset. The view is shared by the whole process,
        // so its sizes are put back, or the next test would start with this one's.
        root.reset();
        host::GlView::Get().setFrameSize(1280, 720);
        host::GlView::Get().setDesignResolution(1280, 720, host::ResolutionPolicy::ShowAll);
        testing_support::ResetEngine();
    }
    host::RefPtr<host::Node> root;
};

// Columns of the frame that hold any white ink.
std::vector<bool> InkedColumns(const Frame& f) {
    std::vector<bool> inked(static_cast<size_t>(f.width), false);
    // Red and green must both pass 128, so faint antialiased edges do not count, and neither does
    // a pure red or pure green pixel.
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (f.at(x, y).r > 128 && f.at(x, y).g > 128)
                inked[static_cast<size_t>(x)] = true;
    return inked;
}

TEST_F(LabelOnScreen, ALineWiderThanTheScreenIsClippedNotWrapped) {
    // A 200 by 100 design area in a 300 by 100 frame: 50 pixels of letterbox on each side.
    host::GlView::Get().setFrameSize(300, 100);
    // ShowAll takes the smaller of 300 / 200 and 100 / 100, so the scale is 1 and design x = 0
    // falls on column 50.
    host::GlView::Get().setDesignResolution(200, 100, host::ResolutionPolicy::ShowAll);
    const std::string text = "A loading line much longer than the screen is wide";
    host::Label* label = host::Label::create(text, "", 20);
    label->setPosition(100, 50);
    label->setTextColor(host::Color4{255, 255, 255, 255});
    root->addChild(label);
    const host::Size box = label->contentSize();
    // Centred on x = 100, a box wider than 400 reaches below -100 and above 300. That is past both
    // ends of the frame, so unclipped text would run across both bars.
    EXPECT_GT(box.width, 400);
    EXPECT_LT(box.height, 30);  // one line

    Frame f;
    host::Renderer::Get().drawTree(root.get(), &f);
    ASSERT_EQ(f.width, 300);
    const std::vector<bool> inked = InkedColumns(f);
    int inside = 0;
    for (int x = 0; x < f.width; ++x) {
        const bool letterbox = x < 50 || x >= 250;
        if (letterbox)
            EXPECT_FALSE(inked[static_cast<size_t>(x)]) << "ink in the letterbox at column " << x;
        else
            inside += inked[static_cast<size_t>(x)];
    }
    // The text runs to both edges of the design area.
    EXPECT_GT(inside, 120);
    // Ten columns are searched at each edge, because a single one could fall in the gap between
    // two letters.
    bool nearLeft = false, nearRight = false;
    for (int x = 50; x < 60; ++x)
        nearLeft = nearLeft || inked[static_cast<size_t>(x)];
    for (int x = 240; x < 250; ++x)
        nearRight = nearRight || inked[static_cast<size_t>(x)];
    EXPECT_TRUE(nearLeft);
    EXPECT_TRUE(nearRight);
}

TEST_F(LabelOnScreen, ALabelOfChineseTextIsSizedAndDrawnWithTheFallback) {
    if (Font::FindFallbackFile().empty())
        GTEST_SKIP() << "fonts-droid-fallback is not installed";
    // Frame and design area are the same size, so one design unit is one pixel and there are no
    // bars.
    host::GlView::Get().setFrameSize(200, 100);
    host::GlView::Get().setDesignResolution(200, 100, host::ResolutionPolicy::ShowAll);
    host::Label* label = host::Label::create("正在加载", "", 24);
    label->setPosition(100, 50);
    label->setTextColor(host::Color4{255, 255, 255, 255});
    root->addChild(label);
    Fonts f = LoadFonts();
    // The label's own layout must use the fallback's widths. The inequality after it shows that
    // the plain font would have measured something else, so the match is not an accident.
    EXPECT_FLOAT_EQ(label->contentSize().width, f.withFallback->measure("正在加载", 24).width);
    EXPECT_NE(label->contentSize().width, f.plain->measure("正在加载", 24).width);
    Frame frame;
    host::Renderer::Get().drawTree(root.get(), &frame);
    // Counts the inked columns by adding 1 for each true, to show that the text is really drawn
    // and not just measured.
    int columns = 0;
    for (bool c : InkedColumns(frame))
        columns += c;
    EXPECT_GT(columns, 60);
}

}  // namespace
