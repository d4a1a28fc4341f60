// The image transform: a position-keyed keystream XORed over a buffer in place. Applying it twice
// gives the bytes back, so it both scrambles and descrambles. Any thread (state in locals only).
#pragma once

#include <cstddef>

namespace Kiv {

class ImageDecoder {
  public:
    static void Apply(unsigned char* data, size_t size);

    ImageDecoder() = delete;
};

}  // namespace Kiv
