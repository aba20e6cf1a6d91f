// OpenSSL checks of certificates, signatures and digests, shared by the tests (test-only).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vokt::openssl_checks {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey publicKeyOf(const Bytes& der);
Bytes rsaModulus(EVP_PKEY* key);
Bytes rsaExponent(EVP_PKEY* key);
Bytes sm2Point(EVP_PKEY* key);
// The public key that PKCS#11's CKA_EC_PARAMS (a named curve's OID) and CKA_EC_POINT (an OCTET
// STRING of the uncompressed point) describe; null when they do not decode.
Pkey ecPublicKey(const Bytes& ecParams, const Bytes& ecPoint);

// A certificate's subject and issuer Names and its serial INTEGER, each DER-encoded.
struct CertificateIds {
    Bytes subject;
    Bytes issuer;
    Bytes serialNumber;
};
CertificateIds certificateIds(const Bytes& der);
// A signature (big-endian for RSA, r || s for SM2) over the message.
bool verifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& signature);
Bytes digestOf(const EVP_MD* md, const Bytes& data);
// The raw RSA public operation: signature^e mod n, big-endian, as long as the modulus.
Bytes rsaPublicRaw(EVP_PKEY* key, const Bytes& in);

}  // namespace vokt::openssl_checks
