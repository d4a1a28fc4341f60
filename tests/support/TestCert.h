// Certificates made at test time for the HTTPS cases: a CA and server certificates it signs.
#pragma once

#include <string>

struct TestCertFiles {
    std::string caFile;    // PEM of the CA that signed the server certificate
    std::string certFile;  // PEM server certificate
    std::string keyFile;   // PEM server key
};

// Writes a fresh CA and a server certificate for `hostName` (an IP address or a DNS name) into
// `folder` (ending in "/"), the files named with `prefix`. Empty paths on failure.
TestCertFiles MakeTestCert(const std::string& folder, const std::string& prefix, const std::string& hostName);
