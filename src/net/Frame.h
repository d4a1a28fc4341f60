// The game server's wire frame, in both directions over one TCP stream:
//
//   offset 0, 2 bytes: total frame length L, unsigned, little-endian; L counts these 2 bytes too
//   offset 2, L - 2 bytes: the payload, every byte substituted through map_encode (ExCoder.h)
//
// The length field itself is never substituted. The largest frame is 65535 bytes, so a payload
// holds at most 65533 bytes. The game client accepts only frames with L >= 3 (at least one
// payload byte); a smaller length field breaks the stream. The client, the game server tool and
// the tests build and cut frames only through this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace wire_frame {

constexpr size_t kHeaderSize = 2;
constexpr size_t kMaxLength = 65535;
constexpr size_t kMaxPayload = kMaxLength - kHeaderSize;
// The smallest length field the game client accepts.
constexpr unsigned kMinClientLength = 3;

// The length field at `two` (2 bytes).
inline unsigned ReadLength(const uint8_t* two) {
    return static_cast<unsigned>(two[0]) | (static_cast<unsigned>(two[1]) << 8);
}

// One whole frame for `length` payload bytes: the length field, then the encoded payload.
// The length field is (length + 2) reduced to 16 bits; callers keep length <= kMaxPayload.
std::vector<uint8_t> Build(const void* payload, size_t length);

// Cuts frames out of a byte stream that arrives in arbitrary pieces. One instance per stream and
// per thread. Complete frames are cut as soon as they are buffered, so it never holds more than
// one incomplete frame plus the last piece fed.
class Cutter {
  public:
    using Sink = std::function<void(std::vector<uint8_t>&& payload)>;

    // Frames whose length field is below `minLength` break the stream (the client uses 3; the
    // game server uses 2, since an empty payload is a valid frame for it to receive).
    explicit Cutter(unsigned minLength = kMinClientLength) : minLength_(minLength) {}

    // Appends the bytes and hands every completed payload, decoded, to `sink` in stream order.
    // Returns false once a length field below the minimum was met: the bytes after it are
    // discarded and every later feed is ignored.
    bool feed(const void* data, size_t size, const Sink& sink);

    bool broken() const { return broken_; }
    // The offending length field once broken.
    unsigned badLength() const { return badLength_; }
    // Bytes of an incomplete frame waiting for the rest.
    size_t buffered() const { return buffer_.size() - start_; }
    // Frees the buffer (the stream ended).
    void clear();

  private:
    unsigned minLength_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    bool broken_ = false;
    unsigned badLength_ = 0;
};

}  // namespace wire_frame
