// init/init.json and init/flash.json nested far deeper than a recursive parse survives: each is
// taken as a broken file, as a short one would be, and the start goes on.
#include <gtest/gtest.h>

#include <string>

#include "BootFixture.h"
#include "boot/ExInit.h"
#include "host/image/Texture.h"
#include "platform/scene/Label.h"
#include "platform/scene/Sprite.h"
#include "support/DeepJson.h"
#include "support/Frames.h"

namespace boot_test {
namespace {

using testing_support::DeepTexts;

const char kNoUpdates[] = R"({"lua_hot": false, "res_hot": false, "img_enc": false})";

class DeepJsonTest : public BootTest {
  protected:
    void SetUp() override {
        BootTest::SetUp();
        writeCountingMain();
        app.write("init/loading_page.png", MakePng(40, 30));
    }
    std::string shown() const {
        auto sprites = flashChildren("Sprite");
        if (sprites.size() != 1)
            return sprites.empty() ? "" : "several";
        std::string path = static_cast<host::Sprite*>(sprites[0])->texture()->path();
        return path.substr(path.find("init/"));
    }
};

// Refused as not JSON or not an object; the closed objects are an object without the keys.
TEST_F(DeepJsonTest, TheConfigurationIsReadAsAShortOneWouldBe) {
    for (const auto& deep : DeepTexts("lua_hot")) {
        SCOPED_TRACE(deep.what);
        writeInit(deep.text);
        ExInit* init = ExInit::Get();
        init->luaHot = false;
        init->baseURL.clear();
        EXPECT_EQ(init->init(), deep.closed && deep.isObject);
        EXPECT_FALSE(init->luaHot);
        EXPECT_EQ(init->baseURL, "");
    }
}

TEST_F(DeepJsonTest, ADeepConfigurationFailsTheStartWithError1) {
    writeFlash(R"({"loading": {"text": "Loading", "error": "Failed: "}})");
    for (const auto& deep : DeepTexts("url")) {
        if (deep.closed && deep.isObject)
            continue;  // an object without the keys, read in the case above
        SCOPED_TRACE(deep.what);
        freshEngine();
        writeInit(deep.text);
        launch();
        ASSERT_TRUE(testing_support::PumpUntil([&] { return label() && label()->text() != "Loading"; }, 20));
        EXPECT_EQ(label()->text(), "Failed: 1");
        EXPECT_EQ(boots(), 0);
    }
}

// The defaults: no splash, the standard loading page at once, and the start follows.
TEST_F(DeepJsonTest, ADeepSplashFileLeavesTheDefaults) {
    writeInit(kNoUpdates);
    for (const auto& deep : DeepTexts("flashes")) {
        SCOPED_TRACE(deep.what);
        freshEngine();
        writeFlash(deep.text);
        const int before = boots();
        launch();
        EXPECT_EQ(shown(), "init/loading_page.png");
        ASSERT_NE(label(), nullptr);
        EXPECT_EQ(label()->text(), "");
        EXPECT_TRUE(hasStartLayer());
        advance(0.6);
        EXPECT_EQ(boots(), before + 1);
    }
}

}  // namespace
}  // namespace boot_test
