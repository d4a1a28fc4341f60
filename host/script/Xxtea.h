// XXTEA (corrected block TEA) and the layout of encrypted script files, shared by the script
// engine and the publishing tool: this header is the one place that defines the layout.
//
// An encrypted script file is the sign bytes followed by the ciphertext of the block
//   [plaintext length: 4 bytes, little-endian][plaintext][zero bytes up to a multiple of 4]
// where the block is at least 8 bytes (padded with zero bytes when shorter). The block is read as
// 32-bit little-endian words, enciphered as one XXTEA block and written back little-endian.
// The key text is zero-padded or cut to 16 bytes and read as four little-endian words.
// A reader accepts the file only when the deciphered length fits and the block has exactly the
// padded size that length gives, with zero padding; anything else is malformed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {
namespace xxtea {

void EncryptWords(uint32_t* v, size_t n, const uint32_t key[4]);
void DecryptWords(uint32_t* v, size_t n, const uint32_t key[4]);
void KeyWords(const std::string& key, uint32_t out[4]);

std::string EncryptFile(const std::string& plain, const std::string& key, const std::string& sign);
// False when the data is not a well-formed encrypted file for this key.
bool DecryptFile(const std::string& data, const std::string& key, const std::string& sign,
                 std::string* plain);

}  // namespace xxtea
}  // namespace host
