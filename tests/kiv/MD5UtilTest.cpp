/*
 * Checks the MD5 class against published digests and against OpenSSL as an independent reference.
 * The same input goes through the one-call form and through start, update and finish in pieces of
 * various sizes, and both must agree. Further cases cover what a context may still do after
 * finishing and how the byte and number results relate to the text.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "kiv/MD5Util.h"

namespace {

// Writes the high four bits of each byte first, so 0x0c becomes "0c" with its leading zero kept.
std::string Reference(const std::vector<uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < len; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// The piece size must not be zero, or the loop would not advance. The last piece is shortened to
// what is left: 65 bytes in pieces of 64 give updates of 64 and 1. Empty data makes no update at
// all, so finish directly after start is covered too.
std::string Digest(const std::vector<uint8_t>& data, size_t piece) {
    Kiv::MD5Util md5;
    md5.start();
    for (size_t at = 0; at < data.size(); at += piece)
        md5.update(data.data() + at, std::min(piece, data.size() - at));
    return md5.finish();
}

TEST(MD5Util, RfcTestSuite) {
    std::string eighty;
    for (int i = 0; i < 8; ++i)
        eighty += "1234567890";
    struct Case {
        std::string in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {eighty, "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Kiv::MD5Util::Encode(c.in.data(), static_cast<uint32_t>(c.in.size())), c.digest) << c.in;
        std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
        for (size_t piece : {1, 3, 64})
            EXPECT_EQ(Digest(bytes, piece), c.digest) << c.in << " in pieces of " << piece;
    }
}

TEST(MD5Util, AgreesWithOpenSslOnEveryLengthAndSplit) {
    // The fixed seed makes a failing length fail again with the same bytes.
    std::mt19937 rng(20261223);
    // MD5 works on 64-byte blocks and ends with padding and an 8-byte length. The range therefore
    // crosses 55 to 56, where the padding spills into another block, and does so again in later
    // blocks.
    for (size_t len = 0; len <= 300; ++len) {
        std::vector<uint8_t> data(len);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        std::string expected = Reference(data);
        ASSERT_EQ(Kiv::MD5Util::Encode(data.data(), static_cast<uint32_t>(len)), expected) << len;
        // One byte at a time, then one below, exactly at and one above the block size.
        for (size_t piece : {1, 63, 64, 65})
            ASSERT_EQ(Digest(data, piece), expected) << len << " in pieces of " << piece;
    }
    // Longer input over uneven pieces, so the buffer is entered at every offset.
    std::vector<uint8_t> data(100000);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    Kiv::MD5Util md5;
    md5.start();
    size_t at = 0;
    // Sizes run 1, 2 and so on up to 131 and then start at 1 again, since 131 % 131 + 1 is 1.
    for (size_t piece = 1; at < data.size(); piece = piece % 131 + 1) {
        size_t n = std::min(piece, data.size() - at);
        md5.update(data.data() + at, n);
        at += n;
    }
    EXPECT_EQ(md5.finish(), Reference(data));
}

TEST(MD5Util, FinishLeavesTheContextUsable) {
    Kiv::MD5Util md5;
    md5.start();
    md5.update("abc", 3);
    EXPECT_EQ(md5.finish(), "900150983cd24fb0d6963f7d28e17f72");
    // Finishing must not alter the running state: a repeated call gives the same digest, and the
    // later update continues after "abc" to make the 26-letter alphabet.
    EXPECT_EQ(md5.finish(), "900150983cd24fb0d6963f7d28e17f72");
    // A null pointer is accepted with length zero and adds nothing.
    md5.update(nullptr, 0);
    md5.update("defghijklmnopqrstuvwxyz", 23);
    EXPECT_EQ(md5.finish(), "c3fcd3d76192e4007dfb496cca67e13b");
}

TEST(MD5Util, BytesAndNumberFormsAgreeWithTheText) {
    const char* in = "message digest";
    Kiv::MD5Util md5;
    md5.start();
    md5.update(in, 14);
    std::vector<uint8_t> bytes = md5.finishInBytes();
    ASSERT_EQ(bytes.size(), 16u);
    std::string text;
    for (uint8_t b : bytes) {
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 15];
    }
    EXPECT_EQ(text, "f96b697d7cb7938d525a2f31aaf161d0");
    // The number is made of digest bytes 4 to 11, with byte 4 the lowest. Those bytes are 7c b7 93
    // 8d 52 5a 2f 31, which read backwards give the constant below.
    uint64_t number = 0;
    for (int i = 11; i >= 4; --i)
        number = number << 8 | bytes[i];
    EXPECT_EQ(md5.finishInNumber(), number);
    EXPECT_EQ(md5.finishInNumber(), 0x312f5a528d93b77cull);
}

}  // namespace
