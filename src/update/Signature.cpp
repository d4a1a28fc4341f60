/*
 * Wraps libsodium for signing, checking and hashing content. A check runs from FetchAndVerifyKey,
 * which requests the signature that belongs to a URL, through VerifyAny, which tries the keys in
 * turn, to Verify, which decodes and checks one signature. Keys are passed as raw bytes in
 * strings, while a signature arrives as base64 text. If the library cannot start, hashing and
 * encoding give an empty string and no check passes.
 */
#include "update/Signature.h"

#include <sodium.h>

#include <memory>
#include <vector>

#include "kiv/Log.h"
#include "update/ContentFormat.h"
#include "update/ExUtil.h"
#include "update/FieldReport.h"
#include "update/UpdateSettings.h"

namespace content_signature {

namespace {

// sodium_init is safe to call again, but only its first call picks the fastest code paths; a
// static's initialiser runs exactly once even when threads race for it.
bool Ready() {
    // sodium_init returns 0 the first time, 1 when it was already done and -1 on failure, so
    // anything from 0 up is success.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Gives a null pointer a real address, for callers whose data may be null when the size is 0. Only
// one byte is there, so the size passed beside a null pointer must be 0.
const unsigned char* Bytes(const void* data) {
    static const unsigned char kNone = 0;
    return data ? static_cast<const unsigned char*>(data) : &kNone;
}

}  // namespace

std::string ToBase64(const void* data, size_t size) {
    if (!Ready())
        return "";
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The length counts the encoder's NUL: 32 bytes make 44 characters, so 45 are reserved here
    // and 44 remain after the resize.
    std::string out(sodium_base64_encoded_len(size, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), Bytes(data), size, variant);
    out.resize(out.size() - 1);  // the encoder's terminating NUL
    return out;
}

bool FromBase64(const std::string& text, size_t size, std::string* out) {
    if (!Ready())
        return false;
    // One byte of room beyond `size` tells a longer text from one of exactly the right length.
    std::vector<unsigned char> bin(size + 1);
    size_t length = 0;
    // With no end pointer the whole text must decode; padding is required by this variant.
    if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), " \t\r\n", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != size) {
        return false;
    }
    out->assign(reinterpret_cast<const char*>(bin.data()), length);
    return true;
}

bool GenerateKeyPair(std::string* publicKey, std::string* secretKey) {
    if (!Ready())
        return false;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    publicKey->assign(reinterpret_cast<const char*>(pk), sizeof pk);
    secretKey->assign(reinterpret_cast<const char*>(sk), sizeof sk);
    // Only the local copy is wiped; the one in secretKey is the caller's to look after.
    sodium_memzero(sk, sizeof sk);
    return true;
}

bool PublicKeyOf(const std::string& secretKey, std::string* publicKey) {
    if (!Ready() || secretKey.size() != crypto_sign_SECRETKEYBYTES)
        return false;
    // The key pair rebuilt from the seed must equal the stored one, or the file was damaged.
    unsigned char seed[crypto_sign_SEEDBYTES];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    const unsigned char* stored = Bytes(secretKey.data());
    // A libsodium secret key is the 32-byte seed followed by the 32-byte public key, so comparing
    // all 64 rebuilt bytes also catches damage in the public half.
    crypto_sign_ed25519_sk_to_seed(seed, stored);
    crypto_sign_seed_keypair(pk, sk, seed);
    bool same = sodium_memcmp(sk, stored, sizeof sk) == 0;
    // Wiped before the result is looked at, so both ways out are covered.
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    if (!same)
        return false;
    publicKey->assign(reinterpret_cast<const char*>(pk), sizeof pk);
    return true;
}

std::string SignatureFile(const std::string& secretKey, const void* data, size_t size) {
    if (!Ready() || secretKey.size() != crypto_sign_SECRETKEYBYTES)
        return "";
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, Bytes(data), size, Bytes(secretKey.data()));
    // The 64 bytes become 88 characters, 89 with the line end, which FromBase64 skips when it
    // reads the text back.
    return ToBase64(sig, sizeof sig) + "\n";
}

Check Verify(const std::string& publicKey, const void* data, size_t size, const char* sig, size_t sigSize) {
    if (!sig || sigSize == 0)
        return Check::kMissing;
    std::string raw;
    // The order matters: the last call reads 32 bytes of key and 64 of signature whatever the
    // strings hold, so both lengths are settled first. A key of the wrong length therefore also
    // gives kDoesNotVerify.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
        !FromBase64(std::string(sig, sigSize), crypto_sign_BYTES, &raw) ||
        crypto_sign_verify_detached(Bytes(raw.data()), Bytes(data), size, Bytes(publicKey.data())) != 0) {
        return Check::kDoesNotVerify;
    }
    return Check::kOk;
}

Check VerifyAny(const std::vector<std::string>& keys, const void* data, size_t size, const char* sig,
                size_t sigSize, std::string* key) {
    Check result = Check::kMissing;
    for (const std::string& k : keys) {
        // With keys A and B and a signature by B, A gives kDoesNotVerify, then B gives kOk and is
        // the key handed back.
        result = Verify(k, data, size, sig, sigSize);
        if (result == Check::kOk) {
            if (key)
                *key = k;
            return result;
        }
    }
    return result;
}

const char* Describe(Check check) {
    switch (check) {
        case Check::kOk:
            return "";
        case Check::kMissing:
            return kMissing;
        case Check::kDoesNotVerify:
            return kDoesNotVerify;
    }
    return "";
}

std::string Sha256Hex(const void* data, size_t size) {
    if (!Ready())
        return "";
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, Bytes(data), size);
    // 32 bytes give 64 digits and a NUL, which the returned string leaves out.
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, sizeof digest * 2);
}

Sha256::Sha256() : state_(Ready() ? std::make_unique<crypto_hash_sha256_state>() : nullptr) {
    if (state_)
        crypto_hash_sha256_init(state_.get());
}

// Defined here, where the state's type is complete: the header only declares it, and unique_ptr
// cannot delete an incomplete type.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
    // Without a state the pieces are dropped and finishHex gives "", so an empty result means that
    // no digest was made.
    if (state_)
        crypto_hash_sha256_update(state_.get(), Bytes(data), size);
}

std::string Sha256::finishHex() {
    if (!state_)
        return "";
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(state_.get(), digest);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, sizeof digest * 2);
}

void FetchAndVerify(const std::string& url, std::string body,
                    std::function<void(Check, const std::string& body)> done) {
    FetchAndVerifyKey(url, std::move(body),
                      [done = std::move(done)](Check check, const std::string& kept, const std::string&) {
                          done(check, kept);
                      });
}

void FetchAndVerifyKey(const std::string& url, std::string body,
                       std::function<void(Check, const std::string& body, const std::string& key)> done) {
    // The body must outlive its own response, which is valid only during the first callback.
    auto kept = std::make_shared<std::string>(std::move(body));
    ExUtil::Get()->requestURL(url + content_format::kSignatureSuffix, [kept, done = std::move(done)](
                                                                          const char* sig, size_t sigSize) {
        // The settings are read when the response arrives, so a Configure made after the request
        // decides the keys.
        const update::Settings& settings = update::CurrentSettings();
        // With neither setting filled the list holds one empty key, which fails the length check
        // in Verify.
        const std::vector<std::string> keys = settings.contentKeys.empty()
                                                  ? std::vector<std::string>{settings.contentKey}
                                                  : settings.contentKeys;
        std::string key;
        const Check check = VerifyAny(keys, kept->data(), kept->size(), sig, sigSize, &key);
        done(check, *kept, key);
    });
}

void FailureLine(const std::string& url, const char* what) {
    Kiv::Log::Error(KIV_TAG, "%s: %s", url.c_str(), what);
    // The refused file's release cannot be trusted, so the report names none.
    field_report::Record(field_report::Outcome::kRefused, "", url + ": " + what);
}

}  // namespace content_signature
