/*
 * Checks a word cipher and the file format built on it. Fixed vectors are run through EncryptWords
 * and back through DecryptWords, and KeyWords is compared with key words worked out by hand. The
 * file tests then build on both: EncryptFile is shown to be a sign followed by an encrypted block
 * of a length word and zero-padded text, and DecryptFile must undo it for a range of lengths and
 * refuse damaged input without touching the caller's string.
 */
#include "host/script/Xxtea.h"

#include <gtest/gtest.h>

#include <vector>

namespace xxtea = host::xxtea;

namespace {

// The key is given as four ready words, so these cases do not depend on KeyWords. Plain and cipher
// have the same number of words, because the cipher adds none.
struct Vector {
    uint32_t key[4];
    std::vector<uint32_t> plain, cipher;
};

// Published reference values.
const Vector kVectors[] = {
    {{0, 0, 0, 0}, {0x00000000, 0x00000000}, {0x053704AB, 0x575D8C80}},
    {{0, 0, 0, 0}, {0x01020304, 0x05060708}, {0xE6911910, 0x0C35DCDA}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF}, {0x01020304, 0x05060708}, {0x961D49FC, 0x61FF12D6}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF}, {0x01234567, 0x89ABCDEF}, {0x34354989, 0xDD7D1A7A}},
    {{0, 0, 0, 0}, {0, 0, 0}, {0x5E3CD3F0, 0xE109E3CE, 0x79D7C945}},
    {{0, 0, 0, 0}, {0x00010203, 0x04050607, 0x08090A0B}, {0x5A545AAC, 0x684EB2CB, 0x3E1B8AA0}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x00010203, 0x04050607, 0x08090A0B},
     {0x2E77CCEC, 0x674F5149, 0xA0E56496}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x01234567, 0x89ABCDEF, 0x01234567},
     {0xEBC5DD46, 0xBE0FEE71, 0xC6BF7193}},
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0xE6C8D5FF, 0x070FB6E4, 0x98A534F7, 0xAC03E399}},
    {{0, 0, 0, 0},
     {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F},
     {0xAF5CFB0E, 0xAE73552B, 0x1D968A9F, 0x5CB94509}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F},
     {0x3EA0E16C, 0x9969535A, 0xE4796D50, 0xF217EEEA}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x01234567, 0x89ABCDEF, 0x01234567, 0x89ABCDEF},
     {0x2B4AB1A4, 0x0E487B6D, 0x9A3AACC7, 0xE4132216}},
};

TEST(Xxtea, ReferenceVectorsBothWays) {
    for (const Vector& v : kVectors) {
        // A copy is needed because both calls work in place. Decryption then starts from what
        // encryption left in the buffer.
        std::vector<uint32_t> words = v.plain;
        xxtea::EncryptWords(words.data(), words.size(), v.key);
        EXPECT_EQ(words, v.cipher);
        xxtea::DecryptWords(words.data(), words.size(), v.key);
        EXPECT_EQ(words, v.plain);
    }
}

// The first character lands in the lowest byte: "kqa3" is 6B 71 61 33, which reads as 0x3361716B,
// and "15" fills half of the next word. Characters after the sixteenth are dropped, here "XYZ".
TEST(Xxtea, KeyTextIsPaddedOrCutToFourLittleEndianWords) {
    struct Case {
        std::string key;
        uint32_t words[4];
    } cases[] = {
        {"kqa315", {0x3361716B, 0x00003531, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"0123456789abcdefXYZ", {0x33323130, 0x37363534, 0x62613938, 0x66656463}},
    };
    for (const Case& c : cases) {
        // The array starts uninitialised, so the zero words expected for short keys must be
        // written by KeyWords itself.
        uint32_t out[4];
        xxtea::KeyWords(c.key, out);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out[i], c.words[i]) << c.key << " word " << i;
    }
}

TEST(Xxtea, FileLayoutMatchesTheWordCipher) {
    // "ab" with key words all zero: block = [02 00 00 00][61 62 00 00] -> words 2, 0x6261.
    std::string file = xxtea::EncryptFile("ab", "", "SIGN");
    // Four bytes of sign, then four of length and two of text padded to four.
    ASSERT_EQ(file.size(), 4u + 8u);
    EXPECT_EQ(file.substr(0, 4), "SIGN");
    uint32_t words[2] = {2, 0x6261};
    uint32_t zero[4] = {};
    xxtea::EncryptWords(words, 2, zero);
    for (int i = 0; i < 2; ++i) {
        // The word is rebuilt byte by byte, so the check holds on a host of either byte order.
        // Without the unsigned cast a byte such as 0x80 would sign-extend and set the upper bits
        // too.
        uint32_t got = 0;
        for (int b = 0; b < 4; ++b)
            got |= uint32_t(static_cast<unsigned char>(file[4 + 4 * i + b])) << (8 * b);
        EXPECT_EQ(got, words[i]);
    }
}

TEST(Xxtea, FilesRoundTripForEveryLength) {
    for (size_t n = 0; n < 40; ++n) {
        std::string plain;
        for (size_t i = 0; i < n; ++i)
            plain += static_cast<char>(i * 37 + 1);
        std::string file = xxtea::EncryptFile(plain, "kqa315", "cegdzcq");
        // The 7 is the sign's length. With n = 5 the block is (4 + 5 + 3) / 4 * 4 = 12 bytes; with
        // n = 0 the rounding gives 4, and the two-word minimum raises it to 8.
        EXPECT_EQ(file.size(), 7 + std::max<size_t>(8, (4 + n + 3) / 4 * 4));
        std::string back;
        ASSERT_TRUE(xxtea::DecryptFile(file, "kqa315", "cegdzcq", &back)) << n;
        EXPECT_EQ(back, plain);
    }
}

TEST(Xxtea, MalformedFilesAreRejected) {
    const std::string sign = "cegdzcq", key = "kqa315";
    // Nine characters and the length word make 13 bytes, padded to 16, so the cases below cut or
    // extend a block of four words.
    std::string good = xxtea::EncryptFile("return 42", key, sign);
    std::string flipped = good;
    flipped[sign.size() + 2] ^= 0x40;
    std::string longer = good + "xxxx";
    struct Case {
        const char* what;
        std::string data, key;
    } cases[] = {
        {"no sign", good.substr(sign.size()), key},
        {"sign only", sign, key},
        {"too short", good.substr(0, sign.size() + 4), key},
        {"not whole words", good.substr(0, good.size() - 1), key},
        {"cut by a word", good.substr(0, good.size() - 4), key},
        {"extra word", longer, key},
        {"flipped bit", flipped, key},
        {"wrong key", good, "kqa316"},
    };
    for (const Case& c : cases) {
        // A preset value shows whether a refused file still wrote to the output.
        std::string plain = "untouched";
        EXPECT_FALSE(xxtea::DecryptFile(c.data, c.key, sign, &plain)) << c.what;
        EXPECT_EQ(plain, "untouched") << c.what;
    }
}

}  // namespace
