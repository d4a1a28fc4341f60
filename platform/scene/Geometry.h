// Small value types of the scene graph. Design units, origin at the bottom left.
#pragma once

#include <cstdint>

namespace host {

struct Vec2 {
    float x = 0, y = 0;
};
struct Size {
    float width = 0, height = 0;
};
struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
};
struct Color4 {
    uint8_t r = 255, g = 255, b = 255, a = 255;
};

}  // namespace host
