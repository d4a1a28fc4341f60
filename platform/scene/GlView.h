// The GL view stand-in: context attributes, the frame size in pixels and the design resolution.
// Main thread only.
#pragma once

#include "platform/scene/Geometry.h"

namespace host {

struct GlContextAttributes {
    int red = 8, green = 8, blue = 8, alpha = 8, depth = 24, stencil = 8;
};

enum class ResolutionPolicy { ShowAll };

class GlView {
  public:
    static GlView& Get();

    void setContextAttributes(const GlContextAttributes& a) { attrs_ = a; }
    const GlContextAttributes& contextAttributes() const { return attrs_; }

    // Set by the host program (default 1280 by 720).
    void setFrameSize(float width, float height);
    Size frameSize() const { return frame_; }

    void setDesignResolution(float width, float height, ResolutionPolicy policy);
    Size designResolution() const { return design_; }
    ResolutionPolicy policy() const { return policy_; }

    // Show-all mapping of design units to pixels: one uniform scale and the letterbox offset.
    float scale() const;
    Vec2 viewportOrigin() const;      // pixels, bottom left
    Vec2 toDesign(Vec2 pixel) const;  // pixel (origin bottom left) to design units
    Vec2 toPixels(Vec2 design) const;

  private:
    GlView() = default;
    GlContextAttributes attrs_;
    Size frame_{1280, 720};
    Size design_{1280, 720};
    ResolutionPolicy policy_ = ResolutionPolicy::ShowAll;
};

}  // namespace host
