// A decoded picture: RGBA, 8 bits a channel, rows from the top. Main thread owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/Ref.h"

namespace host {

class Texture : public Ref {
  public:
    Texture(int width, int height, std::vector<uint8_t> rgba, std::string path)
        : width_(width), height_(height), pixels_(std::move(rgba)), path_(std::move(path)) {}
    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<uint8_t>& pixels() const { return pixels_; }
    const std::string& path() const { return path_; }

  private:
    int width_, height_;
    std::vector<uint8_t> pixels_;
    std::string path_;
};

}  // namespace host
