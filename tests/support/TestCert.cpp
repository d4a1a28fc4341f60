/*
 * Builds a small certificate chain in memory and writes it out as PEM. MakeTestCert creates two
 * P-256 keys, a self-signed CA and a server certificate that carries the CA's name as issuer and
 * is signed with the CA's key. Extensions go in before signing, because the signature covers them.
 * The CA's private key is never written to a file.
 */
#include "support/TestCert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key NewKey() {
    return Key(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// `issuer` and `cert` form the context for values that are computed: "hash" takes the key
// identifier from the public key of `cert`, and "keyid" copies the identifier of `issuer`. The CA
// therefore needs its own identifier before the server certificate refers to it.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    // The certificate stores a copy, so `ext` is freed whether or not this succeeds.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Cert NewCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, long serial) {
    Cert cert(X509_new(), X509_free);
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a clock slightly behind still accepts it, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself, which makes it a root.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // The file is closed even after a failed write, and a failing close counts too, as buffered
    // bytes may be lost there.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

TestCertFiles MakeTestCert(const std::string& folder, const std::string& prefix,
                           const std::string& hostName) {
    Key caKey = NewKey();
    Key serverKey = NewKey();
    if (!caKey || !serverKey)
        return {};

    Cert ca = NewCert(caKey.get(), prefix + " test CA", nullptr, 1);
    bool ok = AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
              AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
              AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0;

    Cert server = NewCert(serverKey.get(), hostName, ca.get(), 2);
    bool isIp = hostName.find_first_not_of("0123456789.") == std::string::npos;
    std::string san = (isIp ? "IP:" : "DNS:") + hostName;
    ok = ok && AddExtension(server.get(), ca.get(), NID_subject_alt_name, san.c_str()) &&
         AddExtension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE") &&
         AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
         AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid") &&
         X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0;
    if (!ok)
        return {};

    TestCertFiles files{folder + prefix + "-ca.pem", folder + prefix + "-cert.pem",
                        folder + prefix + "-key.pem"};
    if (!WritePem(files.caFile, ca.get(), nullptr) || !WritePem(files.certFile, server.get(), nullptr) ||
        !WritePem(files.keyFile, nullptr, serverKey.get())) {
        return {};
    }
    return files;
}
