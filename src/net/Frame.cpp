#include "net/Frame.h"

#include <cstring>

#include "net/ExCoder.h"

namespace wire_frame {

std::vector<uint8_t> Build(const void* payload, size_t length) {
    size_t total = length + kHeaderSize;
    std::vector<uint8_t> frame(total);
    frame[0] = static_cast<uint8_t>(total & 0xFF);
    frame[1] = static_cast<uint8_t>((total >> 8) & 0xFF);
    if (length)
        std::memcpy(frame.data() + kHeaderSize, payload, length);
    ExCoder::place_encode(frame.data() + kHeaderSize, length);
    return frame;
}

bool Cutter::feed(const void* data, size_t size, const Sink& sink) {
    if (broken_)
        return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    // The length field is judged as soon as both of its bytes are here, so a bad frame at the
    // end of what the peer sent breaks the stream at once instead of waiting for one more byte.
    while (buffer_.size() - start_ >= kHeaderSize) {
        unsigned length = ReadLength(buffer_.data() + start_);
        if (length < minLength_) {
            broken_ = true;
            badLength_ = length;
            clear();
            return false;
        }
        if (buffer_.size() - start_ < length)
            break;
        std::vector<uint8_t> payload(buffer_.begin() + static_cast<ptrdiff_t>(start_ + kHeaderSize),
                                     buffer_.begin() + static_cast<ptrdiff_t>(start_ + length));
        ExCoder::place_decode(payload.data(), payload.size());
        start_ += length;
        sink(std::move(payload));
    }
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
        start_ = 0;
    }
    return true;
}

void Cutter::clear() {
    std::vector<uint8_t>().swap(buffer_);
    start_ = 0;
}

}  // namespace wire_frame
