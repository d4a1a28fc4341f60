#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "BootFixture.h"
#include "platform/scene/Label.h"
#include "simulator/render/Renderer.h"

namespace {

// The colour of the boot fixture's pictures.
const host::Color4 kPicture{0x40, 0x80, 0xC0, 255};

bool IsPicture(host::Color4 c) {
    return c.r == kPicture.r && c.g == kPicture.g && c.b == kPicture.b;
}

class LoadingPageTest : public boot_test::BootTest {
  protected:
    void SetUp() override {
        BootTest::SetUp();
        std::string why;
        ASSERT_TRUE(host::Renderer::Get().init(&why)) << why;
    }
};

struct Drawn {
    int white = 0, shadow = 0, outsideText = 0;  // outsideText: not the picture outside the text box
    int left = 1 << 30, right = -1;              // columns of the white text
};

// Looks at the frame against the label's box (grown by the shadow's offset and a pixel of
// rounding): text and shadow inside it, only the page's picture outside.
Drawn Look(const host::Frame& f, const host::Label& label) {
    const host::Size box = label.contentSize();
    const host::Vec2 at = label.position();
    const float x0 = at.x - box.width / 2 - 1, x1 = at.x + box.width / 2 + 3;
    const float y0 = at.y - box.height / 2 - 3, y1 = at.y + box.height / 2 + 1;
    Drawn d;
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            const host::Color4 c = f.at(x, y);
            const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
            if (!inside) {
                d.outsideText += !IsPicture(c);
            } else if (c.r > 240 && c.g > 240 && c.b > 240) {
                ++d.white;
                d.left = std::min(d.left, x), d.right = std::max(d.right, x);
            } else if (c.r < 16 && c.g < 16 && c.b < 16) {
                ++d.shadow;
            }
        }
    }
    return d;
}

TEST_F(LoadingPageTest, AFailedStartShowsItsErrorTextOnTheLoadingPage) {
    // No init/init.json: the first start step fails with "1".
    app.write("init/loading_page.png", boot_test::MakePng(40, 30));
    writeFlash(
        R"({"flashes": [], "loading": {"text": "Loading...", "error": "Start failed, tap to retry: "}})");
    writeCountingMain();
    launch();
    advance(1.0 / 60);
    ASSERT_NE(label(), nullptr);
    ASSERT_EQ(label()->text(), "Loading...");
    host::Frame loading;
    host::Renderer::Get().drawRunningScene(&loading);
    advance(1);
    ASSERT_NE(label(), nullptr);
    ASSERT_EQ(label()->text(), "Start failed, tap to retry: 1");

    host::Frame failed;
    host::Renderer::Get().drawRunningScene(&failed);
    ASSERT_EQ(failed.width, 1000);
    ASSERT_EQ(failed.height, 1000);
    const Drawn d = Look(failed, *label());
    EXPECT_EQ(d.outsideText, 0);  // the page covers the screen; nothing else is drawn
    EXPECT_GT(d.white, 300);
    EXPECT_GT(d.shadow, 100);
    // The line is centred on the label and about as wide as the font measures it.
    EXPECT_NEAR((d.left + d.right) / 2.0, label()->position().x, 3);
    EXPECT_NEAR(d.right - d.left, label()->contentSize().width, 6);
    EXPECT_NEAR(label()->position().y, 1000 / 3.0, 1);

    // Before the failure the page showed the shorter loading line.
    const Drawn before = Look(loading, *label());
    EXPECT_EQ(before.outsideText, 0);
    EXPECT_GT(before.white, 50);
    EXPECT_LT(before.right - before.left, d.right - d.left - 100);
}

}  // namespace
