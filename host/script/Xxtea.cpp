/*
 * Encrypts and decrypts script files with XXTEA, a block cipher that treats the whole text as one
 * run of 32-bit words. EncryptFile lays out the text's length, the text and zero padding, encrypts
 * that block and puts the sign in front unencrypted. DecryptFile undoes these steps in reverse and
 * checks the layout. Both go through KeyWords and the little-endian helpers, so the files do not
 * depend on the machine's byte order.
 */
#include "host/script/Xxtea.h"

#include <cstring>

namespace host {
namespace xxtea {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

// The key index stays within 0 to 3 because e does: p = 5 and e = 2 give 1 ^ 2 = 3, so k[3].
inline uint32_t Mix(uint32_t sum, uint32_t y, uint32_t z, uint32_t p, uint32_t e, const uint32_t k[4]) {
    return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

uint32_t LoadLE(const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void StoreLE(uint32_t w, unsigned char* b) {
    b[0] = static_cast<unsigned char>(w);
    b[1] = static_cast<unsigned char>(w >> 8);
    b[2] = static_cast<unsigned char>(w >> 16);
    b[3] = static_cast<unsigned char>(w >> 24);
}

std::vector<uint32_t> ToWords(const unsigned char* bytes, size_t size) {
    std::vector<uint32_t> words(size / 4);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = LoadLE(bytes + 4 * i);
    return words;
}

}  // namespace

void EncryptWords(uint32_t* v, size_t n, const uint32_t k[4]) {
    if (n < 2)
        return;
    // Short blocks get more rounds: 2 words give 32, 52 words give 7, and more than 52 give 6.
    uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
    uint32_t sum = 0, z = v[n - 1], y;
    while (rounds-- > 0) {
        sum += kDelta;
        uint32_t e = (sum >> 2) & 3;
        size_t p;
        for (p = 0; p < n - 1; ++p) {
            y = v[p + 1];
            z = v[p] += Mix(sum, y, z, static_cast<uint32_t>(p), e, k);
        }
        y = v[0];
        // Here p is n - 1, and the last word's next neighbour is v[0], already changed in this
        // round.
        z = v[n - 1] += Mix(sum, y, z, static_cast<uint32_t>(p), e, k);
    }
}

void DecryptWords(uint32_t* v, size_t n, const uint32_t k[4]) {
    if (n < 2)
        return;
    uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
    // Starts from the sum of the last encryption round and counts back; the product wraps just as
    // the repeated additions did.
    uint32_t sum = rounds * kDelta, y = v[0], z;
    while (rounds-- > 0) {
        uint32_t e = (sum >> 2) & 3;
        size_t p;
        // Runs from the end because a word can be restored only while its neighbours hold the
        // values they had when it was encrypted.
        for (p = n - 1; p > 0; --p) {
            z = v[p - 1];
            y = v[p] -= Mix(sum, y, z, static_cast<uint32_t>(p), e, k);
        }
        z = v[n - 1];
        y = v[0] -= Mix(sum, y, z, static_cast<uint32_t>(p), e, k);
        sum -= kDelta;
    }
}

void KeyWords(const std::string& key, uint32_t out[4]) {
    // A shorter key is filled up with zero bytes, and bytes after the sixteenth are ignored.
    unsigned char bytes[16] = {};
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the key is 16 raw bytes, not a string.
    std::memcpy(bytes, key.data(), key.size() < 16 ? key.size() : 16);
    for (int i = 0; i < 4; ++i)
        out[i] = LoadLE(bytes + 4 * i);
}

std::string EncryptFile(const std::string& plain, const std::string& key, const std::string& sign) {
    size_t body = 4 + plain.size();
    size_t padded = (body + 3) / 4 * 4;
    // A text of 5 bytes gives a body of 9, padded to 12. An empty text gives 4, raised to 8
    // because EncryptWords leaves a single word unchanged.
    if (padded < 8)
        padded = 8;
    std::vector<unsigned char> block(padded, 0);
    StoreLE(static_cast<uint32_t>(plain.size()), block.data());
    std::memcpy(block.data() + 4, plain.data(), plain.size());

    std::vector<uint32_t> words = ToWords(block.data(), block.size());
    uint32_t k[4];
    KeyWords(key, k);
    EncryptWords(words.data(), words.size(), k);

    std::string out = sign;
    out.resize(sign.size() + padded);
    for (size_t i = 0; i < words.size(); ++i)
        StoreLE(words[i], reinterpret_cast<unsigned char*>(&out[sign.size() + 4 * i]));
    return out;
}

bool DecryptFile(const std::string& data, const std::string& key, const std::string& sign,
                 std::string* plain) {
    if (data.size() < sign.size() || data.compare(0, sign.size(), sign) != 0)
        return false;
    size_t size = data.size() - sign.size();
    if (size < 8 || size % 4 != 0 || size > 0xFFFFFFFFu)
        return false;
    std::vector<uint32_t> words =
        ToWords(reinterpret_cast<const unsigned char*>(data.data() + sign.size()), size);
    uint32_t k[4];
    KeyWords(key, k);
    DecryptWords(words.data(), words.size(), k);

    std::vector<unsigned char> block(size);
    for (size_t i = 0; i < words.size(); ++i)
        StoreLE(words[i], block.data() + 4 * i);
    // The length and the zero padding are the only check a wrong key or damaged bytes meet: the
    // padded size must be exactly what the encrypting side makes for this length.
    size_t length = LoadLE(block.data());
    size_t expected = (4 + length + 3) / 4 * 4;
    if (expected < 8)
        expected = 8;
    // The first test also keeps the loop and the assign below inside the block. The output string
    // is written only after the last check has passed.
    if (length > size - 4 || expected != size)
        return false;
    for (size_t i = 4 + length; i < size; ++i)
        if (block[i] != 0)
            return false;
    plain->assign(reinterpret_cast<const char*>(block.data()) + 4, length);
    return true;
}

}  // namespace xxtea
}  // namespace host
