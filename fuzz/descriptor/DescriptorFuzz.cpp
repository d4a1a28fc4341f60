// The script package descriptor's parsing over arbitrary bodies: a known code, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "update/ExLuaSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto d = ExLuaSource::ParseDescriptor(reinterpret_cast<const char*>(data), size);
    switch (d.code) {
        case 0:
            if (d.md5.empty())
                std::abort();
            break;
        case 1:
            if (size != 0)
                std::abort();
            break;
        case 2:
        case 3:
            break;
        case 5:
            if (!d.md5.empty())
                std::abort();
            break;
        default:
            std::abort();
    }
    return 0;
}
