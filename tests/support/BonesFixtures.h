// Skeleton data and atlas files for the runtime and module tests, written into a folder.
#pragma once

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace bones_test {

// "hero" at 30 frames a second: armature "body" with idle (2 s, loops), jump (0.5 s, twice),
// and armature "cape" at 10 frames a second with wave (0.5 s, once).
inline const char* HeroSkeleton() {
    return R"({"name": "hero", "frameRate": 30, "version": "5.5", "armature": [
      {"name": "body", "animation": [
        {"name": "idle", "duration": 60, "playTimes": 0},
        {"name": "jump", "duration": 15, "playTimes": 2}]},
      {"name": "cape", "frameRate": 10, "animation": [{"name": "wave", "duration": 5, "playTimes": 1}]}]})";
}

// "villain" also has an armature "body", with one animation "walk" (1 s, loops).
inline const char* VillainSkeleton() {
    return R"({"name": "villain", "frameRate": 24, "armature": [
      {"name": "body", "animation": [{"name": "walk", "duration": 24, "playTimes": 0}]}]})";
}

inline std::string Atlas(const std::string& name, const std::string& image) {
    return R"({"name": ")" + name + R"(", "imagePath": ")" + image + R"(", "width": 4, "height": 2,
      "SubTexture": [{"name": "head", "x": 0, "y": 0, "width": 2, "height": 2},
                     {"name": "hand", "x": 2, "y": 0, "width": 2, "height": 2}]})";
}

// A 4 by 2 PNG picture.
inline std::string Png() {
    std::vector<unsigned char> rgba(4 * 2 * 4, 0xFF);
    std::string out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size);
        },
        &out, 4, 2, 4, rgba.data(), 4 * 4);
    return out;
}

// anim/hero_ske.json, anim/hero_tex.json, anim/hero_tex.png, anim/villain_ske.json,
// anim/villain_tex.json (whose picture is missing).
inline void WriteFiles(const testing_support::TempDir& dir) {
    dir.write("anim/hero_ske.json", HeroSkeleton());
    dir.write("anim/hero_tex.json", Atlas("hero", "hero_tex.png"));
    dir.write("anim/hero_tex.png", Png());
    dir.write("anim/villain_ske.json", VillainSkeleton());
    dir.write("anim/villain_tex.json", Atlas("villain", "villain_tex.png"));
}

}  // namespace bones_test
