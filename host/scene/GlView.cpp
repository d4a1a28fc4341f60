/*
 * Maps between frame pixels and design coordinates with one uniform scale, the design area centred
 * in the frame.
 */
#include "platform/scene/GlView.h"

#include <algorithm>

namespace host {

GlView& GlView::Get() {
    static GlView view;
    return view;
}

void GlView::setFrameSize(float width, float height) {
    frame_ = Size{width, height};
}

void GlView::setDesignResolution(float width, float height, ResolutionPolicy policy) {
    design_ = Size{width, height};
    policy_ = policy;
}

float GlView::scale() const {
    if (design_.width <= 0 || design_.height <= 0)
        return 1;
    return std::min(frame_.width / design_.width, frame_.height / design_.height);
}

// Half of what the scaled design leaves over on each axis: a 1000x600 frame with a 400x300 design
// has scale 2 and origin (100, 0).
Vec2 GlView::viewportOrigin() const {
    float s = scale();
    return Vec2{(frame_.width - design_.width * s) / 2, (frame_.height - design_.height * s) / 2};
}

Vec2 GlView::toDesign(Vec2 pixel) const {
    float s = scale();
    Vec2 o = viewportOrigin();
    // A frame with no width gives scale 0, which must not divide below.
    if (s <= 0)
        return Vec2{};
    return Vec2{(pixel.x - o.x) / s, (pixel.y - o.y) / s};
}

Vec2 GlView::toPixels(Vec2 design) const {
    float s = scale();
    Vec2 o = viewportOrigin();
    return Vec2{o.x + design.x * s, o.y + design.y * s};
}

}  // namespace host
