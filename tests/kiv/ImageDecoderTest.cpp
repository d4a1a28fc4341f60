#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kiv/ImageDecoder.h"

namespace {

std::vector<unsigned char> Scrambled(std::vector<unsigned char> bytes) {
    Kiv::ImageDecoder::Apply(bytes.data(), bytes.size());
    return bytes;
}

TEST(ImageDecoder, EmptyBufferIsLeftAlone) {
    Kiv::ImageDecoder::Apply(nullptr, 0);
    unsigned char one = 0x5A;
    Kiv::ImageDecoder::Apply(&one, 0);
    EXPECT_EQ(one, 0x5A);
}

TEST(ImageDecoder, TwoPassesGiveTheBytesBack) {
    std::mt19937 rng(7);
    for (size_t size : {1u, 2u, 7u, 64u, 1000u, 65537u}) {
        std::vector<unsigned char> plain(size);
        for (auto& b : plain)
            b = static_cast<unsigned char>(rng());
        auto once = Scrambled(plain);
        EXPECT_NE(once, plain) << size;
        EXPECT_EQ(once.size(), plain.size());
        EXPECT_EQ(Scrambled(once), plain) << size;
    }
}

TEST(ImageDecoder, KeystreamDependsOnlyOnPosition) {
    std::vector<unsigned char> a(300, 0x11), b(300, 0x11);
    for (size_t i = 200; i < b.size(); ++i)
        b[i] = 0xEE;
    auto sa = Scrambled(a), sb = Scrambled(b);
    EXPECT_TRUE(std::equal(sa.begin(), sa.begin() + 200, sb.begin()));
    // A shorter file is the same as the start of a longer one.
    auto shortOne = Scrambled(std::vector<unsigned char>(a.begin(), a.begin() + 50));
    EXPECT_TRUE(std::equal(shortOne.begin(), shortOne.end(), sa.begin()));
}

// Stored pictures were scrambled with these exact values: a change of seeds or shifts would make
// every shipped picture unreadable, so the start of the keystream is pinned here.
TEST(ImageDecoder, KeystreamIsStable) {
    auto stream = Scrambled(std::vector<unsigned char>(16, 0));
    std::string hex;
    for (unsigned char c : stream) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    EXPECT_EQ(hex, "3e62c5005f11781e3c33741eff2351ce");
}

}  // namespace
