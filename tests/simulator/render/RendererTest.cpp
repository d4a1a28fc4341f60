#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/core/ReleasePool.h"
#include "host/image/Texture.h"
#include "platform/bones/Factory.h"
#include "platform/core/Ref.h"
#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/Node.h"
#include "platform/scene/Sprite.h"
#include "simulator/render/Font.h"
#include "simulator/render/Renderer.h"
#include "support/BonesFixtures.h"
#include "support/Frames.h"
#include "support/TestSupport.h"

namespace {

using host::Color4;
using host::Frame;
using host::Node;
using host::RefPtr;
using host::Renderer;
using host::Sprite;
using host::Texture;

const Color4 kBlack{0, 0, 0, 255}, kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255};

bool Same(Color4 a, Color4 b, int tolerance = 0) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

std::string Text(Color4 c) {
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
           std::to_string(c.a) + ")";
}

// A picture whose four quarters have their own colour (rows from the top, as decoded).
RefPtr<Texture> Quarters(int w, int h, Color4 topLeft, Color4 topRight, Color4 bottomLeft,
                         Color4 bottomRight) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bool left = x < w / 2, top = y < h / 2;
            Color4 c = top ? (left ? topLeft : topRight) : (left ? bottomLeft : bottomRight);
            uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
        }
    }
    auto* t = new Texture(w, h, std::move(rgba), "");
    RefPtr<Texture> held(t);
    t->release();
    return held;
}

RefPtr<Texture> Solid(int w, int h, Color4 c) {
    return Quarters(w, h, c, c, c, c);
}

class RendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::ResetEngine();
        std::string why;
        ASSERT_TRUE(Renderer::Get().init(&why)) << why;
        root = RefPtr<Node>(host::Scene::create());
    }
    void TearDown() override {
        root.reset();
        host::GlView::Get().setFrameSize(1280, 720);
        host::GlView::Get().setDesignResolution(1280, 720, host::ResolutionPolicy::ShowAll);
        testing_support::ResetEngine();
    }
    void View(float fw, float fh, float dw, float dh) {
        host::GlView::Get().setFrameSize(fw, fh);
        host::GlView::Get().setDesignResolution(dw, dh, host::ResolutionPolicy::ShowAll);
    }
    Sprite* AddSprite(Node* parent, const RefPtr<Texture>& t, float x, float y, int z = 0) {
        Sprite* s = Sprite::createWithTexture(t.get());
        s->setPosition(x, y);
        parent->addChild(s, z);
        return s;
    }
    Frame Draw() {
        Frame f;
        Renderer::Get().drawTree(root.get(), &f);
        return f;
    }
    RefPtr<Node> root;
};

struct Point {
    int x, y;
    Color4 expected;
};

void ExpectPoints(const Frame& f, const std::vector<Point>& points) {
    for (const Point& p : points)
        EXPECT_TRUE(Same(f.at(p.x, p.y), p.expected, 1))
            << "at (" << p.x << ", " << p.y << "): " << Text(f.at(p.x, p.y)) << " instead of "
            << Text(p.expected);
}

TEST_F(RendererTest, APictureScaledToCoverTheFrameCentred) {
    View(1000, 1000, 1000, 1000);
    // 100 by 50 scaled by 20 is 2000 by 1000: the middle half of its width fills the frame.
    Sprite* s = AddSprite(root.get(), Quarters(100, 50, kRed, kGreen, kBlue, kWhite), 500, 500);
    s->setScale(20);
    Frame f = Draw();
    ASSERT_EQ(f.width, 1000);
    ASSERT_EQ(f.height, 1000);
    ExpectPoints(f, {{0, 0, kBlue},
                     {999, 0, kWhite},
                     {0, 999, kRed},
                     {999, 999, kGreen},
                     {480, 480, kBlue},
                     {520, 480, kWhite},
                     {480, 520, kRed},
                     {520, 520, kGreen}});
    int uncovered = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            uncovered += Same(f.at(x, y), kBlack);
    EXPECT_EQ(uncovered, 0);
}

TEST_F(RendererTest, DesignUnitsMapToPixelsShowingAll) {
    struct Case {
        float fw, fh, dw, dh;
        std::vector<Point> points;
    };
    // A 100 by 100 design area with a red 50 by 50 square at its bottom left corner and a
    // picture far larger than the area at its centre, under green.
    const std::vector<Case> cases = {
        {100, 100, 100, 100, {{10, 10, kRed}, {60, 60, kGreen}}},
        // Twice as wide as tall: scale 2, bars of 100 pixels left and right stay black.
        {400, 200, 100, 100, {{90, 100, kBlack}, {310, 100, kBlack}, {110, 10, kRed}, {250, 150, kGreen}}},
        // Taller: scale 1, bars of 50 pixels below and above.
        {100, 200, 100, 100, {{50, 40, kBlack}, {50, 160, kBlack}, {10, 60, kRed}, {90, 140, kGreen}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fw) + "x" + std::to_string(c.fh));
        View(c.fw, c.fh, c.dw, c.dh);
        root->removeAllChildren();
        AddSprite(root.get(), Solid(1000, 1000, kGreen), 50, 50);
        Sprite* red = AddSprite(root.get(), Solid(50, 50, kRed), 0, 0);
        red->setAnchorPoint(host::Vec2{0, 0});
        ExpectPoints(Draw(), c.points);
    }
}

TEST_F(RendererTest, NestedNodesDrawInChildOrderWithTheirTransforms) {
    View(200, 200, 200, 200);
    // A plain node at (50, 50) scaled by 2: its local (5, 5)-(15, 15) is pixels 60 to 80.
    Node* group = Node::create();
    group->setPosition(50, 50);
    group->setScale(2);
    root->addChild(group);
    AddSprite(group, Solid(10, 10, kRed), 10, 10);
    AddSprite(group, Solid(10, 10, kGreen), 15, 15);     // later: on top of the red one
    AddSprite(group, Solid(10, 10, kBlue), 10, 10, -1);  // below z 0: under it
    Sprite* half = AddSprite(root.get(), Solid(10, 10, Color4{255, 255, 255, 128}), 150, 150);
    Sprite* inner = AddSprite(half, Solid(2, 2, kRed), 0, 0);  // at its parent's bottom left corner
    ExpectPoints(Draw(), {{62, 62, kRed},
                          {78, 78, kGreen},
                          {58, 70, kBlack},
                          {150, 150, Color4{128, 128, 128, 255}},
                          {145, 145, kRed},
                          {147, 147, Color4{128, 128, 128, 255}}});
    (void)inner;
}

TEST_F(RendererTest, InvisibleNodesAndTheirChildrenAreNotDrawn) {
    View(100, 100, 100, 100);
    struct Case {
        bool parentVisible, childVisible, childDrawn;
    };
    for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(std::to_string(c.parentVisible) + std::to_string(c.childVisible));
        root->removeAllChildren();
        Sprite* parent = AddSprite(root.get(), Solid(20, 20, kBlue), 20, 20);
        Sprite* child = AddSprite(parent, Solid(10, 10, kRed), 40, 40);  // pixels 45 to 55
        AddSprite(root.get(), Solid(10, 10, kGreen), 80, 80);            // a visible sibling
        parent->setVisible(c.parentVisible);
        child->setVisible(c.childVisible);
        ExpectPoints(Draw(), {{50, 50, c.childDrawn ? kRed : kBlack},
                              {20, 20, c.parentVisible ? kBlue : kBlack},
                              {80, 80, kGreen}});
    }
}

// Pixels of one colour (give or take a little), their bounding box, and the sum of the green
// channel over the whole frame (how much white text there is, edges included).
struct Ink {
    int count = 0, x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    long green = 0;
};

Ink FindInk(const Frame& f, Color4 colour) {
    Ink ink;
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            ink.green += f.at(x, y).g;
            if (!Same(f.at(x, y), colour, 8))
                continue;
            ++ink.count;
            ink.x0 = std::min(ink.x0, x), ink.y0 = std::min(ink.y0, y);
            ink.x1 = std::max(ink.x1, x), ink.y1 = std::max(ink.y1, y);
        }
    }
    return ink;
}

TEST_F(RendererTest, LabelTextInItsBoxWithTheShadowOffset) {
    // The shadow's offset is in design units: at twice the design size it moves twice the pixels.
    for (int k : {1, 2}) {
        SCOPED_TRACE("view scale " + std::to_string(k));
        View(400.0f * k, 200.0f * k, 400, 200);
        root->removeAllChildren();
        host::Label* label = host::Label::create("Loading 42%", "", 32);
        label->setPosition(200, 100);
        label->setTextColor(kWhite);
        root->addChild(label);
        // The real font's measure: the box the text is drawn in.
        const host::Size box = label->contentSize();
        std::string why;
        auto font = host::Font::Load(host::Font::FindDefaultFile(), &why);
        ASSERT_NE(font, nullptr) << why;
        EXPECT_FLOAT_EQ(box.width, font->measure("Loading 42%", 32).width);
        EXPECT_GT(box.width, 100);
        EXPECT_LT(box.width, 250);

        const Frame plain = Draw();
        const Ink text = FindInk(plain, kWhite);
        EXPECT_GT(text.count, 200 * k * k);
        EXPECT_GE(text.x0, std::floor((200 - box.width / 2) * k));
        EXPECT_LE(text.x1, std::ceil((200 + box.width / 2) * k));
        EXPECT_GE(text.y0, std::floor((100 - box.height / 2) * k));
        EXPECT_LE(text.y1, std::ceil((100 + box.height / 2) * k));

        label->enableShadow(kRed, host::Size{2, -2}, 0);
        const Frame shadowed = Draw();
        // The text itself is where it was; wherever the text was solid the offset's pixels left and
        // up, and nothing of the text is here, the shadow shows.
        const int off = 2 * k;
        int shadowPixels = 0, wrong = 0;
        for (int y = 0; y < plain.height; ++y) {
            for (int x = 0; x < plain.width; ++x) {
                if (Same(plain.at(x, y), kWhite)) {
                    EXPECT_TRUE(Same(shadowed.at(x, y), kWhite)) << x << "," << y;
                }
                if (Same(plain.at(x, y), kBlack) && Same(plain.at(x - off, y + off), kWhite)) {
                    ++shadowPixels;
                    wrong += !Same(shadowed.at(x, y), kRed);
                }
            }
        }
        EXPECT_GT(shadowPixels, 50 * k);
        EXPECT_EQ(wrong, 0);
        // Nothing red in the plain frame; red only within the box moved by the offset.
        EXPECT_EQ(FindInk(plain, kRed).count, 0);
        const Ink shadow = FindInk(shadowed, kRed);
        EXPECT_EQ(shadow.x0, text.x0 + off);
        EXPECT_EQ(shadow.y1, text.y1 - off);
    }
}

TEST_F(RendererTest, PicturesFarBeyondTheScreenOrWithoutANumberAreSafe) {
    View(100, 100, 100, 100);
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        const char* what;
        float x, y, scale;
        Color4 centre;  // the pixel at the middle of the frame
    } cases[] = {
        // Scaled far past the int range: the frame shows the middle of the picture.
        {"huge scale", 50, 50, 1e12f, kGreen},
        {"huge scale, off centre", 50 + 4e11f, 50, 1e12f, kGreen},
        {"far away", 4e9f, -4e9f, 1, kBlack},
        {"infinite scale", 50, 50, inf, kBlack},
        {"position not a number", nan, 50, 1, kBlack},
        {"scale not a number", 50, 50, nan, kBlack},
        {"infinite position", -inf, 50, 1, kBlack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root->removeAllChildren();
        Sprite* s = AddSprite(root.get(), Solid(10, 10, kGreen), c.x, c.y);
        s->setScale(c.scale);
        AddSprite(root.get(), Solid(10, 10, kRed), 5, 5);  // still drawn beside it
        ExpectPoints(Draw(), {{50, 50, c.centre}, {5, 5, kRed}});
    }
    // Labels too: one 2^32 pixels to the right must not wrap round onto the screen.
    for (float x : {4294967296.0f, -4294967296.0f, nan, inf}) {
        SCOPED_TRACE(x);
        root->removeAllChildren();
        host::Label* far = host::Label::create("far", "", 20);
        far->setPosition(x, 50);
        far->setTextColor(kWhite);
        far->enableShadow(kWhite, host::Size{2, -2}, 1);
        root->addChild(far);
        EXPECT_EQ(FindInk(Draw(), kWhite).count, 0);
    }
}

TEST_F(RendererTest, TextsLargerThanAnyScreenAreSkipped) {
    View(100, 100, 100, 100);
    host::Label* huge = host::Label::create(std::string(2000, 'W'), "", 100000);
    huge->setPosition(50, 50);
    root->addChild(huge);
    host::Label* fine = host::Label::create("ok", "", 20);
    fine->setPosition(50, 50);
    root->addChild(fine);
    EXPECT_GT(FindInk(Draw(), kWhite).count, 10);  // the small one is still drawn
}

TEST_F(RendererTest, LabelsFollowTheViewScale) {
    // The same label in a frame twice the design size has about four times the ink.
    host::Label* label = host::Label::create("Ag", "", 20);
    label->setPosition(50, 50);
    root->addChild(label);
    View(100, 100, 100, 100);
    const Ink small = FindInk(Draw(), kWhite);
    View(200, 200, 100, 100);
    const Ink big = FindInk(Draw(), kWhite);
    ASSERT_GT(small.count, 20);
    EXPECT_NEAR(static_cast<double>(big.green) / small.green, 4.0, 0.4);
    EXPECT_NEAR(big.x0 + big.x1, 200, 6);  // still centred
}

TEST_F(RendererTest, ArmatureDisplaysShowTheirAtlasPicture) {
    testing_support::TempDir dir;
    bones_test::WriteFiles(dir);
    host::Files::Get().setPackageRoot(dir.path());
    host::bones::Factory::DestroyInstance();
    host::bones::Factory* factory = host::bones::Factory::CreateInstance();
    factory->loadDragonBonesData("anim/hero_ske.json");
    factory->loadTextureAtlasData("anim/hero_tex.json");
    host::bones::ArmatureDisplay* hero = factory->buildArmatureDisplay("body", "");
    ASSERT_NE(hero, nullptr);
    ASSERT_NE(hero->texture(), nullptr);
    View(100, 100, 100, 100);
    hero->setPosition(50, 50);
    hero->setScale(10);  // the 4 by 2 white atlas picture: pixels 30 to 70 by 40 to 60
    root->addChild(hero);
    ExpectPoints(Draw(), {{31, 41, kWhite}, {68, 58, kWhite}, {50, 38, kBlack}, {28, 50, kBlack}});
    root->removeAllChildren();
    host::bones::Factory::DestroyInstance();
    host::ReleasePool::Drain();
    host::bones::clearPool();
    host::ImageLoader::Get().clearCache();
}

TEST_F(RendererTest, ScreenshotsAreRealPngFiles) {
    View(64, 32, 64, 32);
    Sprite* s = AddSprite(root.get(), Quarters(64, 32, kRed, kGreen, kBlue, Color4{10, 20, 30, 255}), 32, 16);
    (void)s;
    const Frame f = Draw();
    testing_support::TempDir dir;
    std::string why;
    ASSERT_TRUE(host::WritePng(f, dir.path() + "shot.png", &why)) << why;
    host::Files::Get().setPackageRoot(dir.path());
    Texture* back = host::ImageLoader::Get().load("shot.png");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width(), 64);
    EXPECT_EQ(back->height(), 32);
    EXPECT_EQ(back->pixels(), f.rgba);
    host::ImageLoader::Get().clearCache();

    EXPECT_FALSE(host::WritePng(f, dir.path() + "no/such/folder/shot.png", &why));
    EXPECT_EQ(why, "cannot write '" + dir.path() + "no/such/folder/shot.png'");
    EXPECT_FALSE(host::WritePng(Frame{}, dir.path() + "empty.png", &why));
}

}  // namespace
