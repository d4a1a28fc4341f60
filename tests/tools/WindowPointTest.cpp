#include <gtest/gtest.h>

#include "exshell/Screen.h"
#include "platform/scene/GlView.h"

namespace {

TEST(WindowPoint, ClicksMapToDesignUnitsThroughTheShowAllView) {
    struct Case {
        float fw, fh, dw, dh;
        int x, y;      // window pixel, rows down
        float dx, dy;  // design units
    };
    const Case cases[] = {
        {320, 180, 320, 180, 0, 0, 0.5f, 179.5f},           // top left pixel
        {320, 180, 320, 180, 319, 179, 319.5f, 0.5f},       // bottom right pixel
        {400, 200, 100, 100, 100, 199, 0.25f, 0.25f},       // scale 2, bars of 100 pixels left and right
        {400, 200, 100, 100, 0, 100, -49.75f, 49.75f},      // in the left bar: outside the design area
        {1280, 720, 640, 360, 640, 360, 320.25f, 179.75f},  // the centre at scale 2
    };
    for (const Case& c : cases) {
        host::GlView::Get().setFrameSize(c.fw, c.fh);
        host::GlView::Get().setDesignResolution(c.dw, c.dh, host::ResolutionPolicy::ShowAll);
        host::Vec2 p = exshell::WindowPointToDesign(c.x, c.y);
        EXPECT_FLOAT_EQ(p.x, c.dx) << c.fw << "x" << c.fh << " at " << c.x << "," << c.y;
        EXPECT_FLOAT_EQ(p.y, c.dy) << c.fw << "x" << c.fh << " at " << c.x << "," << c.y;
    }
    host::GlView::Get().setFrameSize(1280, 720);
    host::GlView::Get().setDesignResolution(1280, 720, host::ResolutionPolicy::ShowAll);
}

}  // namespace
