// RFC 1321 MD5 with the RFC's context layout and block buffering. A plain value type: call
// start() before use. Any thread (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kiv {

class MD5Util {
  public:
    void start();
    void update(const void* data, size_t len);
    // The finishing steps run on a copy: more data may be appended afterwards.
    std::string finish() const;                  // 32 lower-case hex digits
    std::vector<uint8_t> finishInBytes() const;  // 16 bytes
    uint64_t finishInNumber() const;             // digest bytes 4..11, little-endian
    // The digest of one buffer, as finish() gives it.
    static std::string Encode(const void* data, size_t len);

  private:
    void process(const uint8_t block[64]);
    void finalDigest(uint8_t out[16]) const;
    uint32_t count_[2];  // bit count, low word first
    uint32_t state_[4];  // A, B, C, D
    uint8_t buffer_[64];
};

}  // namespace Kiv
