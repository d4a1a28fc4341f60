// The host runtime's readers of skeleton data and texture atlas files. Host only: a device's
// runtime reads the files itself. Implemented in BonesData.cpp. Any thread.
#pragma once

#include <string>

#include "platform/bones/BonesData.h"

namespace host::bones {

// Each returns true with `out` filled, or false with the reason in `why` (the file is not JSON,
// or a member is missing or of the wrong kind).
bool ParseSkeletonData(const std::string& json, SkeletonData* out, std::string* why);
bool ParseTextureAtlasData(const std::string& json, TextureAtlasData* out, std::string* why);

}  // namespace host::bones
