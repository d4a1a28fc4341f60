// Placeholder until the boot flow lands (its owner replaces this file).
#include "boot/ImageDecoder.h"

namespace ImageDecoder {

void Apply(unsigned char*, size_t) {}

}  // namespace ImageDecoder
