/*
 * Fills and reads an RGBA frame and saves it as a PNG. The buffer runs from the top row while
 * callers count rows from the bottom, so reads flip the row. Saving encodes the whole picture into
 * memory through a callback first, so a failed encoding touches no file.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "simulator/render/Frame.h"

// The PNG writer's functions stay inside this file, so a program with its own copy links cleanly.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace host {

void Frame::reset(int w, int h, Color4 fill) {
    width = w > 0 ? w : 0;
    height = h > 0 ? h : 0;
    // The cast comes first so that the product is computed in size_t, not int.
    rgba.resize(static_cast<size_t>(width) * height * 4);
    if (rgba.empty())
        return;
    const uint8_t first[4] = {fill.r, fill.g, fill.b, fill.a};
    // Seeds the first pixel for the loop below: with 12 bytes it copies 4 to offset 4, then min(8,
    // 4) = 4 to offset 8.
    std::memcpy(rgba.data(), first, 4);
    // Doubling copies fill the rest in a few large moves.
    for (size_t done = 4; done < rgba.size(); done *= 2)
        std::memcpy(rgba.data() + done, rgba.data(), std::min(done, rgba.size() - done));
}

Color4 Frame::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height)
        return Color4{0, 0, 0, 255};
    // In a 3 by 2 frame, (1, 0) is in stored row 1, so its bytes start at (1 * 3 + 1) * 4 = 16.
    const uint8_t* p = &rgba[(static_cast<size_t>(height - 1 - y) * width + x) * 4];
    return Color4{p[0], p[1], p[2], p[3]};
}

namespace {

// Appends because the encoder may deliver its output in several calls.
void Append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

bool WritePng(const Frame& frame, const std::string& path, std::string* why) {
    if (frame.width <= 0 || frame.height <= 0) {
        if (why)
            *why = "the frame is empty";
        return false;
    }
    std::string bytes;
    if (!stbi_write_png_to_func(Append, &bytes, frame.width, frame.height, 4, frame.rgba.data(),
                                frame.width * 4)) {
        if (why)
            *why = "the picture could not be encoded";
        return false;
    }
    // Written beside the target and renamed, so a reader never sees half a picture.
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes, so the check below also catches a late write error, as well as a failed
        // open.
        out.close();
        if (!out) {
            std::remove(partial.c_str());
            if (why)
                *why = "cannot write '" + path + "'";
            return false;
        }
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        if (why)
            *why = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace host
