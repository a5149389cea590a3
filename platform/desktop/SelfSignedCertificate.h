// A TLS certificate made at start for the bundled page server: self-signed,
// ECDSA P-256, for one IPv4 address (subject alternative name), valid from
// a minute ago for one day. Made with GnuTLS and kept in memory as PEM text;
// it is never written anywhere. Partner of PageServer.
//
// Threads: any.
#pragma once

#include <string>

namespace kestrel {

struct SelfSignedCertificate {
    std::string certificatePem;
    std::string privateKeyPem;  // PKCS #8

    // Throws std::runtime_error when GnuTLS fails or address is not IPv4.
    static SelfSignedCertificate generate(const std::string& ipv4Address);
};

}  // namespace kestrel
