// A picture of the screen: RGBA, 8 bits a channel, rows from the top (as PNG stores them).
// Whoever holds one owns it; no thread rules of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/scene/Geometry.h"

namespace host {

struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;

    // Sizes the frame and fills it with one colour.
    void reset(int w, int h, Color4 fill);
    // The pixel at (x, y) with the origin at the bottom left, as the scene counts; black outside.
    Color4 at(int x, int y) const;
};

// Writes the frame as a PNG file. False (with the reason in `why`) when it cannot be written.
bool WritePng(const Frame& frame, const std::string& path, std::string* why);

}  // namespace host
