// Encrypted script files over arbitrary bytes: reading never fails badly, and what it accepts
// encrypts back to the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/script/Xxtea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string key = "kqa315", sign = "cegdzcq";
    std::string bytes(reinterpret_cast<const char*>(data), size);

    std::string file = sign + bytes, plain;
    if (host::xxtea::DecryptFile(file, key, sign, &plain) &&
        host::xxtea::EncryptFile(plain, key, sign) != file)
        std::abort();

    // Every text round-trips.
    std::string enc = host::xxtea::EncryptFile(bytes, key, sign);
    if (!host::xxtea::DecryptFile(enc, key, sign, &plain) || plain != bytes)
        std::abort();
    return 0;
}
