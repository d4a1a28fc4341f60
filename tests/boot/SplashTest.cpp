/*
 * Drives the start of the app through its splash pictures, loading page and main script on
 * simulated time, with script and resource updates switched off. Each case writes a flash
 * configuration, launches, then steps the clock with advance() and reads back what is on screen:
 * the sprite through shown(), the text through label(), and the main script's runs through
 * boots(). Cases that loop call freshEngine() before each launch and compare boots() with a count
 * taken just before it. The touch cases replace the init configuration with an empty one, so that
 * the start fails and the error page can be tested.
 */
#include <gtest/gtest.h>

#include <string>

#include "BootFixture.h"
#include "host/image/Texture.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/Sprite.h"
#include "platform/scene/Touch.h"

namespace boot_test {
namespace {

const char kNoUpdates[] = R"({"lua_hot": false, "res_hot": false, "img_enc": false})";

class SplashTest : public BootTest {
  protected:
    // The base set-up comes first because the writes after it go into the app directory. The three
    // pictures differ in size, and loading_page.png is the name used when "loading" gives no
    // "image".
    void SetUp() override {
        BootTest::SetUp();
        writeInit(kNoUpdates);
        writeCountingMain();
        app.write("init/a.png", MakePng(100, 50));
        app.write("init/b.png", MakePng(20, 20));
        app.write("init/loading_page.png", MakePng(40, 30));
    }
    // The picture on screen ("init/a.png"), "" when none is shown.
    std::string shown() const {
        // Two sprites at once give "several", which matches no expected path, so a splash left
        // under the next one fails the comparison. The path is cut at "init/" to drop the
        // directory before it; substr would throw if that part were absent.
        auto sprites = flashChildren("Sprite");
        if (sprites.size() != 1)
            return sprites.empty() ? "" : "several";
        std::string path = static_cast<host::Sprite*>(sprites[0])->texture()->path();
        return path.substr(path.find("init/"));
    }
};

// One "delay" setting and the seconds each splash must then stay. A string or a boolean is no
// number, so it counts as absent and gives 1 second.
struct DelayCase {
    const char* delayJson;  // the value of "delay", or "" for none
    double seconds;
};

TEST_F(SplashTest, EachSplashStaysItsDelayThenTheLoadingPageFollows) {
    const DelayCase cases[] = {{"", 1.0},
                               {R"(, "delay": 2)", 2.0},
                               {R"(, "delay": 0.25)", 0.25},
                               {R"(, "delay": "3")", 1.0},
                               {R"(, "delay": true)", 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delayJson);
        freshEngine();
        writeFlash(std::string(R"({"flashes": ["a.png", 7, "b.png"])") + c.delayJson + "}");
        int bootsBefore = boots();
        launch();
        advance(1.0 / 60);
        EXPECT_EQ(shown(), "init/a.png");
        EXPECT_EQ(label(), nullptr);
        // Checks both sides of the change. With a delay of 0.25 the clock stands at about 0.17
        // here, still on a.png, then at 0.37 on b.png, and at 0.62 on the loading page, past the
        // 0.5 that two splashes take.
        advance(c.seconds - 0.1);
        EXPECT_EQ(shown(), "init/a.png");
        advance(0.2);
        EXPECT_EQ(shown(), "init/b.png") << "the number in \"flashes\" is skipped";
        advance(c.seconds);
        EXPECT_EQ(shown(), "init/loading_page.png");
        ASSERT_NE(label(), nullptr);
        // The loading page is visible before the main script runs; the script follows within the
        // next half second.
        EXPECT_EQ(boots(), bootsBefore);
        advance(0.5);
        EXPECT_EQ(boots(), bootsBefore + 1);
    }
}

TEST_F(SplashTest, PicturesCoverTheScreenAndAreCentred) {
    struct Case {
        int pw, ph;
        float fw, fh;
        float scale;
    };
    // The scale is the larger of the width and height ratios, so the picture fills the frame and
    // may overflow one side: 100x50 on 1000x1000 gives max(10, 20) = 20, and 40x30 on 1280x720
    // gives max(32, 24) = 32.
    const Case cases[] = {{100, 50, 1000, 1000, 20}, {100, 50, 1000, 100, 10}, {40, 30, 1280, 720, 32}};
    for (const auto& c : cases) {
        freshEngine();
        app.write("init/pic.png", MakePng(c.pw, c.ph));
        writeFlash(R"({"flashes": ["pic.png"], "delay": 5})");
        host::GlView::Get().setFrameSize(c.fw, c.fh);
        launch();
        auto sprites = flashChildren("Sprite");
        ASSERT_EQ(sprites.size(), 1u);
        EXPECT_FLOAT_EQ(sprites[0]->scaleX(), c.scale)
            << c.pw << "x" << c.ph << " on " << c.fw << "x" << c.fh;
        EXPECT_FLOAT_EQ(sprites[0]->scaleY(), c.scale);
        EXPECT_FLOAT_EQ(sprites[0]->position().x, c.fw / 2);
        EXPECT_FLOAT_EQ(sprites[0]->position().y, c.fh / 2);
        EXPECT_FLOAT_EQ(sprites[0]->anchorPoint().x, 0.5f);
    }
}

TEST_F(SplashTest, AMissingPictureIsSkippedButKeepsItsTime) {
    writeFlash(R"({"flashes": ["nope.png", "b.png"], "delay": 1})");
    launch();
    EXPECT_TRUE(log.contains("picture init/nope.png cannot be shown, skipped"));
    // The missing picture still takes its full second: nothing is shown at 0.9, and b.png appears
    // by 1.1.
    advance(0.9);
    EXPECT_EQ(shown(), "");
    advance(0.2);
    EXPECT_EQ(shown(), "init/b.png");
}

TEST_F(SplashTest, TheLoadingPageWithItsDefaults) {
    // A "text" that is not a string leaves the label empty. The positions below follow from a
    // 1000x1000 frame: half the width, a third of the height.
    writeFlash(R"({"loading": {"text": 5}})");
    launch();
    EXPECT_EQ(shown(), "init/loading_page.png") << "no splash: the loading page at once";
    host::Label* l = label();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->text(), "");
    EXPECT_EQ(l->fontName(), "");
    EXPECT_FLOAT_EQ(l->fontSize(), 24);
    EXPECT_FLOAT_EQ(l->position().x, 500);
    EXPECT_FLOAT_EQ(l->position().y, 1000.0f / 3);
    EXPECT_FLOAT_EQ(l->anchorPoint().x, 0.5f);
    EXPECT_FLOAT_EQ(l->anchorPoint().y, 0.5f);
    EXPECT_TRUE(l->hasShadow());
    EXPECT_EQ(l->shadowColor().r, 0);
    EXPECT_EQ(l->shadowColor().a, 255);
    EXPECT_FLOAT_EQ(l->shadowOffset().width, 2);
    EXPECT_FLOAT_EQ(l->shadowOffset().height, -2);
    EXPECT_EQ(l->shadowBlur(), 0);
    EXPECT_TRUE(hasStartLayer());
}

TEST_F(SplashTest, ALoadingPageWithoutItsPictureStillStarts) {
    struct Case {
        const char* flash;
        const char* skipped;
    };
    // Text that is not JSON falls back to the default page, so that case spoils the default
    // picture itself to leave nothing to show.
    const Case cases[] = {{R"({"loading": {"image": "gone.png", "text": "Hi"}})", "init/gone.png"},
                          {"not json", nullptr}};
    for (const auto& c : cases) {
        freshEngine();
        writeFlash(c.flash);
        if (!c.skipped)
            app.write("init/loading_page.png", "not a picture");
        int before = boots();
        launch();
        EXPECT_EQ(shown(), "");
        ASSERT_NE(label(), nullptr);
        EXPECT_TRUE(hasStartLayer());
        if (c.skipped) {
            EXPECT_TRUE(log.contains(std::string("picture ") + c.skipped + " cannot be shown, skipped"));
        }
        advance(0.6);
        EXPECT_EQ(boots(), before + 1);
    }
}

// After a failure only a touch that began and ended retries; a cancelled one does not.
TEST_F(SplashTest, OnlyATouchThatBeganAndEndedRetries) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*touch)();
        bool retries;
    };
    using host::EventDispatcher;
    const Case cases[] = {
        {"began and ended",
         [] {
             EventDispatcher::Get().tap(host::Vec2{1, 1});
         },
         true},
        {"began, moved and ended",
         [] {
             EventDispatcher::Get().touchBegan(3, host::Vec2{10, 990});
             EventDispatcher::Get().touchMoved(3, host::Vec2{500, 500});
             EventDispatcher::Get().touchEnded(3, host::Vec2{990, 10});
         },
         true},
        {"began and cancelled",
         [] {
             EventDispatcher::Get().touchBegan(4, host::Vec2{500, 500});
             EventDispatcher::Get().touchCancelled(4, host::Vec2{500, 500});
         },
         false},
        {"only began",
         [] {
             EventDispatcher::Get().touchBegan(5, host::Vec2{500, 500});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshEngine();
        // An empty init configuration fails the first step, and the label then shows the "error"
        // text followed by the step's number: "E1".
        writeInit("");
        writeFlash(R"({"loading": {"text": "L", "error": "E"}})");
        launch();
        advance(0.6);
        ASSERT_NE(label(), nullptr);
        ASSERT_EQ(label()->text(), "E1");
        c.touch();
        // Read without advancing the clock: a retry puts the loading text back during the touch
        // itself.
        EXPECT_EQ(label()->text(), c.retries ? "L" : "E1");
    }
}

TEST_F(SplashTest, TouchesBeforeAFailureDoNothing) {
    writeInit("");
    writeFlash(R"({"flashes": ["a.png"], "delay": 1, "loading": {"text": "L", "error": "E"}})");
    launch();
    advance(0.5);
    tap();
    // The first tap falls on the splash at 0.5, the second on the loading page at 1.2, before the
    // failure. The single frame size line shows that neither began another start.
    advance(0.7);
    tap();
    EXPECT_EQ(log.count("---- frame size 1000.00 1000.00"), 1u);
    advance(0.5);
    ASSERT_NE(label(), nullptr);
    EXPECT_EQ(label()->text(), "E1");
}

}  // namespace
}  // namespace boot_test
