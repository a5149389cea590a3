// GnuTLS certificate generation. See SelfSignedCertificate.h.
#include "platform/desktop/SelfSignedCertificate.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace kestrel {

namespace {

void check(int result, const char* step) {
    if (result < 0) throw std::runtime_error(std::string("certificate: ") + step + ": " + gnutls_strerror(result));
}

std::string takeDatum(gnutls_datum_t& datum) {
    std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
    gnutls_free(datum.data);
    return text;
}

// Owns the two GnuTLS objects for the length of one generation.
struct Parts {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    ~Parts() {
        if (crt) gnutls_x509_crt_deinit(crt);
        if (key) gnutls_x509_privkey_deinit(key);
    }
};

void describe(gnutls_x509_crt_t crt, const std::string& address, const unsigned char (&ip)[4]) {
    unsigned char serial[16];
    check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
    serial[0] &= 0x7f;  // a positive number
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
    std::time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(crt, now - 60), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 24 * 60 * 60), "expiration");
    const char* error = nullptr;
    check(gnutls_x509_crt_set_dn(crt, ("CN=" + address).c_str(), &error), "subject");
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, sizeof ip, GNUTLS_FSAN_SET), "SAN");
    check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "key purpose");
}

}  // namespace

SelfSignedCertificate SelfSignedCertificate::generate(const std::string& ipv4Address) {
    unsigned char ip[4];
    if (inet_pton(AF_INET, ipv4Address.c_str(), ip) != 1)
        throw std::runtime_error("certificate: not an IPv4 address: " + ipv4Address);
    Parts parts;
    check(gnutls_x509_privkey_init(&parts.key), "key");
    check(gnutls_x509_privkey_generate(parts.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key generation");
    check(gnutls_x509_crt_init(&parts.crt), "certificate");
    describe(parts.crt, ipv4Address, ip);
    check(gnutls_x509_crt_set_key(parts.crt, parts.key), "public key");
    check(gnutls_x509_crt_sign2(parts.crt, parts.crt, parts.key, GNUTLS_DIG_SHA256, 0), "signature");

    SelfSignedCertificate result;
    gnutls_datum_t datum{};
    check(gnutls_x509_crt_export2(parts.crt, GNUTLS_X509_FMT_PEM, &datum), "export");
    result.certificatePem = takeDatum(datum);
    check(gnutls_x509_privkey_export2_pkcs8(parts.key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &datum),
          "key export");
    result.privateKeyPem = takeDatum(datum);
    return result;
}

}  // namespace kestrel
