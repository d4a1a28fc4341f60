// The signing key files of `exshell keygen` and `exshell publish --sign-key`: the private key
// file holds the base64 of the 64-byte Ed25519 secret key on one line, readable by its owner only;
// beside it, the same name plus ".pub" holds the base64 of the 32-byte public key, the value of
// init.json's "content_pubkey". Plain file work on the calling thread.
#pragma once

#include <string>

namespace exshell {

// Makes a new key pair and writes both files. The private key file must not exist yet: it is
// created with owner-only permissions from the start, never briefly readable by others. True with
// `publicBase64` set; false with `error` set and no private key file left behind.
bool WriteNewKeyPair(const std::string& path, std::string* publicBase64, std::string* error);

// Reads a private key file. True with the raw secret key and the public key's base64; false with
// `error` set when the file cannot be read or does not hold a whole key.
bool ReadSecretKey(const std::string& path, std::string* secretKey, std::string* publicBase64,
                   std::string* error);

}  // namespace exshell
