// XXTEA (corrected block TEA) and the layout of encrypted script files, shared by the script
// engine and the publishing tool.
//
// An encrypted script file is: the sign bytes, then the ciphertext of
//   [4-byte little-endian plaintext length][plaintext][zero padding to a multiple of 4, at least 8 bytes in all]
// as 32-bit little-endian words. The key text is zero-padded or cut to 16 bytes and read as four
// little-endian words.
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
bool DecryptFile(const std::string& data, const std::string& key, const std::string& sign, std::string* plain);

}  // namespace xxtea
}  // namespace host
