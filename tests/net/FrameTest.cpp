// The substitution tables and the frame layout, over whole streams and every kind of chunking.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/ExCoder.h"
#include "net/Frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A permutation of the 256 byte values gives each value once, so a second hit in seen means two
// bytes encode alike and one of them could not be decoded. Checking the round trip in both
// directions also catches a decode table that is right for some values and wrong for others.
TEST(ExCoder, TablesAreInversePermutations) {
    bool seen[256] = {false};
    for (int b = 0; b < 256; ++b) {
        EXPECT_FALSE(seen[map_encode[b]]) << "value " << int(map_encode[b]) << " twice";
        seen[map_encode[b]] = true;
        EXPECT_EQ(map_decode[map_encode[b]], b);
        EXPECT_EQ(map_encode[map_decode[b]], b);
    }
    int fixed = 0;
    for (int b = 0; b < 256; ++b)
        fixed += map_encode[b] == b;
    // A table that mapped each byte to itself would pass the inverse checks above, so this limit
    // on unchanged bytes is what rules it out. Up to seven bytes may stay as they are.
    EXPECT_LT(fixed, 8) << "the substitution should move nearly every byte";
}

// The input holds each byte value at its own index, so after encoding data[b] must equal
// map_encode[b]. Decoding the same buffer then has to restore the original, which shows that both
// calls work without a second buffer.
TEST(ExCoder, EncodesInPlaceAndDecodesBack) {
    Bytes all(256);
    for (int b = 0; b < 256; ++b)
        all[b] = static_cast<uint8_t>(b);
    Bytes data = all;
    ExCoder::place_encode(data.data(), data.size());
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(data[b], map_encode[b]);
    ExCoder::place_decode(data.data(), data.size());
    EXPECT_EQ(data, all);

    // A length of zero must leave the buffer alone, even though the pointer is valid and a byte is
    // there to be changed.
    uint8_t one = 0x41;
    ExCoder::place_encode(&one, 0);
    ExCoder::place_decode(&one, 0);
    EXPECT_EQ(one, 0x41);
}

TEST(wire_frame, BuildWritesTheLengthPlainAndThePayloadEncoded) {
    Bytes three = wire_frame::Build("abc", 3);
    EXPECT_EQ(three, (Bytes{0x05, 0x00, map_encode['a'], map_encode['b'], map_encode['c']}));
    EXPECT_EQ(wire_frame::Build("", 0), (Bytes{0x02, 0x00}));
    std::string big(wire_frame::kMaxPayload, 'z');
    Bytes largest = wire_frame::Build(big.data(), big.size());
    ASSERT_EQ(largest.size(), 65535u);
    EXPECT_EQ(largest[0], 0xFF);
    EXPECT_EQ(largest[1], 0xFF);
    std::string mid(300, '\0');
    Bytes m = wire_frame::Build(mid.data(), mid.size());
    EXPECT_EQ(wire_frame::ReadLength(m.data()), 302u);
    EXPECT_EQ(m[0], 302 & 0xFF);
    EXPECT_EQ(m[1], 302 >> 8);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes F(const std::string& s) {
    return wire_frame::Build(s.data(), s.size());
}

// Everything observable after a stream has been fed, kept together so that one comparison covers
// payloads, break state and leftover bytes.
struct Outcome {
    std::vector<std::string> payloads;
    bool broken = false;
    unsigned badLength = 0;
    size_t buffered = 0;
    bool operator==(const Outcome& o) const {
        return payloads == o.payloads && broken == o.broken && badLength == o.badLength &&
               buffered == o.buffered;
    }
};

// Feeds the stream in pieces whose sizes come from `sizes` (cycled); 0 sizes mean "whole".
Outcome Cut(const Bytes& stream, const std::vector<size_t>& sizes, unsigned minLength = 3) {
    wire_frame::Cutter cutter(minLength);
    Outcome out;
    auto sink = [&](Bytes&& p) { out.payloads.emplace_back(p.begin(), p.end()); };
    size_t at = 0, k = 0;
    while (at < stream.size()) {
        size_t n = sizes.empty() ? stream.size() : sizes[k++ % sizes.size()];
        n = std::min(n, stream.size() - at);
        cutter.feed(stream.data() + at, n, sink);
        at += n;
    }
    out.broken = cutter.broken();
    out.badLength = cutter.badLength();
    out.buffered = cutter.buffered();
    return out;
}

TEST(wire_frame, CutterOverWholeAndPiecewiseStreams) {
    std::string withZeros("a\0,b", 4);
    std::string big(5000, 'q');
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::string> payloads;
        bool broken;
        unsigned badLength;
        size_t buffered;
    } cases[] = {
        {"empty stream", {}, {}, false, 0, 0},
        {"one frame", F("hello"), {"hello"}, false, 0, 0},
        {"three frames", Cat({F("a"), F("bc"), F("def")}), {"a", "bc", "def"}, false, 0, 0},
        {"zero bytes and commas", F(withZeros), {withZeros}, false, 0, 0},
        {"frame larger than a chunk", Cat({F(big), F("x")}), {big, "x"}, false, 0, 0},
        {"length field 3", Bytes{0x03, 0x00, map_encode['Z']}, {"Z"}, false, 0, 0},
        {"incomplete tail", Cat({F("ab"), Bytes{0x09, 0x00, 0x01}}), {"ab"}, false, 0, 3},
        {"lone first length byte", Cat({F("ab"), Bytes{0x09}}), {"ab"}, false, 0, 1},
        {"length 2 after frames", Cat({F("a"), F("b"), Bytes{0x02, 0x00}, F("c")}), {"a", "b"}, true, 2, 0},
        {"length 2 at the very end", Cat({F("a"), Bytes{0x02, 0x00}}), {"a"}, true, 2, 0},
        {"length 1", Bytes{0x01, 0x00, 0x41, 0x42}, {}, true, 1, 0},
        {"length 0", Cat({F("ok"), Bytes{0x00, 0x00}}), {"ok"}, true, 0, 0},
    };
    const std::vector<std::vector<size_t>> chunkings = {{}, {1}, {2}, {3, 1}, {1024}, {7, 1, 13}};
    for (const auto& c : cases) {
        Outcome expected{c.payloads, c.broken, c.badLength, c.buffered};
        for (const auto& sizes : chunkings)
            EXPECT_EQ(Cut(c.stream, sizes), expected)
                << c.name << " in pieces of " << (sizes.empty() ? 0 : sizes[0]);
    }
}

TEST(wire_frame, ServerSideCutterAcceptsEmptyPayloads) {
    Bytes stream = Cat({F("a"), F(""), F("b")});
    Outcome out = Cut(stream, {1}, wire_frame::kHeaderSize);
    EXPECT_EQ(out.payloads, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_FALSE(out.broken);
    Outcome bad = Cut(Cat({F("a"), Bytes{0x01, 0x00}}), {}, wire_frame::kHeaderSize);
    EXPECT_TRUE(bad.broken);
    EXPECT_EQ(bad.badLength, 1u);
}

TEST(wire_frame, RandomChunkingsGiveTheSamePayloads) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        Bytes stream;
        std::vector<std::string> expected;
        int frames = 1 + static_cast<int>(rng() % 20);
        for (int i = 0; i < frames; ++i) {
            std::string p(1 + rng() % 3000, '\0');
            for (auto& ch : p)
                ch = static_cast<char>(rng());
            expected.push_back(p);
            Bytes f = F(p);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        std::vector<size_t> sizes;
        for (int i = 0; i < 10; ++i)
            sizes.push_back(1 + rng() % 2048);
        Outcome out = Cut(stream, sizes);
        EXPECT_EQ(out.payloads, expected);
        EXPECT_FALSE(out.broken);
        EXPECT_EQ(out.buffered, 0u);
    }
}

TEST(wire_frame, FeedingAfterABreakIsIgnored) {
    wire_frame::Cutter cutter;
    int delivered = 0;
    auto sink = [&](Bytes&&) { ++delivered; };
    Bytes bad{0x02, 0x00};
    EXPECT_FALSE(cutter.feed(bad.data(), bad.size(), sink));
    Bytes good = F("x");
    EXPECT_FALSE(cutter.feed(good.data(), good.size(), sink));
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(cutter.buffered(), 0u);
}

}  // namespace
