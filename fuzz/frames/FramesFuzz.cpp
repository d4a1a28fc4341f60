// The frame cutting over arbitrary byte streams: any chunking of a stream gives the same payloads
// and the same failure as the whole stream at once, and the payloads framed again give back the
// part of the stream that was consumed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/Frame.h"

namespace {

struct Outcome {
    std::vector<std::vector<uint8_t>> payloads;
    bool broken;
    unsigned badLength;
    size_t buffered;
};

Outcome Cut(const uint8_t* data, size_t size, const uint8_t* sizes, size_t sizeCount, unsigned minLength) {
    wire_frame::Cutter cutter(minLength);
    Outcome out;
    auto sink = [&](std::vector<uint8_t>&& p) { out.payloads.push_back(std::move(p)); };
    size_t at = 0, k = 0;
    while (at < size) {
        size_t n = sizeCount ? 1 + sizes[k++ % sizeCount] * 7u : size;
        if (n > size - at)
            n = size - at;
        cutter.feed(data + at, n, sink);
        at += n;
    }
    out.broken = cutter.broken();
    out.badLength = cutter.badLength();
    out.buffered = cutter.buffered();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // The first byte says how many of the following bytes describe the chunking.
    size_t sizeCount = data[0] % 16;
    if (size < 1 + sizeCount)
        return 0;
    const uint8_t* sizes = data + 1;
    const uint8_t* stream = data + 1 + sizeCount;
    size_t streamSize = size - 1 - sizeCount;

    for (unsigned minLength : {wire_frame::kMinClientLength, unsigned(wire_frame::kHeaderSize)}) {
        Outcome whole = Cut(stream, streamSize, nullptr, 0, minLength);
        Outcome pieces = Cut(stream, streamSize, sizes, sizeCount, minLength);
        Outcome bytewise = Cut(stream, streamSize, reinterpret_cast<const uint8_t*>("\0"), 1, minLength);
        for (const Outcome* o : {&pieces, &bytewise}) {
            if (o->payloads != whole.payloads || o->broken != whole.broken ||
                o->badLength != whole.badLength || o->buffered != whole.buffered)
                std::abort();
        }
        // Framing the payloads again rebuilds the consumed prefix byte for byte.
        std::vector<uint8_t> rebuilt;
        for (const auto& p : whole.payloads) {
            std::vector<uint8_t> f = wire_frame::Build(p.data(), p.size());
            rebuilt.insert(rebuilt.end(), f.begin(), f.end());
        }
        if (rebuilt.size() > streamSize || !std::equal(rebuilt.begin(), rebuilt.end(), stream))
            std::abort();
        size_t rest = streamSize - rebuilt.size();
        if (!whole.broken && whole.buffered != rest)
            std::abort();
        if (whole.broken && (rest < 2 || wire_frame::ReadLength(stream + rebuilt.size()) >= minLength))
            std::abort();
    }
    return 0;
}
