// Signed content: Ed25519 detached signatures over the files a device trusts as lists of digests
// (descriptor, catalogue, "lists"), and the package's SHA-256. All cryptography is libsodium's.
// The pure functions may be called from any thread; FetchAndVerify is main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct crypto_hash_sha256_state;

namespace content_signature {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSecretKeyBytes = 64;
constexpr size_t kSignatureBytes = 64;

// The failure texts a device logs after a refused file.
constexpr char kMissing[] = "signature missing";
constexpr char kDoesNotVerify[] = "signature does not verify";
constexpr char kSha256Differs[] = "sha256 differs";

// Standard base64 with padding, as keygen prints keys and publish writes ".sig" files.
std::string ToBase64(const void* data, size_t size);
// Decodes standard base64 (white space around and between the characters ignored) into exactly
// `size` bytes. False when the text is not base64 or holds another number of bytes.
bool FromBase64(const std::string& text, size_t size, std::string* out);

// A fresh key pair: `publicKey` kPublicKeyBytes, `secretKey` kSecretKeyBytes raw bytes. False
// only when the library could not be initialised.
bool GenerateKeyPair(std::string* publicKey, std::string* secretKey);
// True when `secretKey` is kSecretKeyBytes long and the public half it carries matches its seed;
// then sets `publicKey` to that half.
bool PublicKeyOf(const std::string& secretKey, std::string* publicKey);
// The ".sig" body for `data`: base64 of the detached signature and a line end. Empty when the key
// is not kSecretKeyBytes long.
std::string SignatureFile(const std::string& secretKey, const void* data, size_t size);

enum class Check { kOk, kMissing, kDoesNotVerify };
// Checks a ".sig" body (null allowed when sigSize is 0) against `data` (null allowed when size is
// 0) and a kPublicKeyBytes public key. An empty body is kMissing; anything that is not base64 of
// a signature by that key over exactly these bytes is kDoesNotVerify.
Check Verify(const std::string& publicKey, const void* data, size_t size, const char* sig, size_t sigSize);
// Verify with each of `keys` in turn: kOk as soon as one verifies (then `key`, may be null, is set
// to it), else the result of the last (kMissing for no keys).
Check VerifyAny(const std::vector<std::string>& keys, const void* data, size_t size, const char* sig,
                size_t sigSize, std::string* key);
// "" for kOk, else kMissing or kDoesNotVerify.
const char* Describe(Check check);

// 64 lower-case hex digits.
std::string Sha256Hex(const void* data, size_t size);

// The same digest over bytes given in pieces, for a file too large to hold whole. One object per
// digest, on one thread at a time.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size);
    // Sha256Hex of all the pieces given; "" when the library could not be initialised. Once only.
    std::string finishHex();

  private:
    std::unique_ptr<crypto_hash_sha256_state> state_;
};

// Main thread only. Fetches url + ".sig" and checks it against `body` with the content key of the
// update settings (which must be set). `done` (not empty) runs exactly once, later, on the main
// thread, with the result and `body`; it logs nothing (the caller logs its own failure line
// first, then FailureLine).
void FetchAndVerify(const std::string& url, std::string body,
                    std::function<void(Check, const std::string& body)> done);
// The same, with every key of the update settings (contentKeys, else contentKey), and `done` also
// gets the key that verified (raw; "" unless kOk).
void FetchAndVerifyKey(const std::string& url, std::string body,
                       std::function<void(Check, const std::string& body, const std::string& key)> done);
// Logs "URL: WHAT" for a refused file, at error priority.
void FailureLine(const std::string& url, const char* what);

}  // namespace content_signature
