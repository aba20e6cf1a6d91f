/*
 * Builds, once per process, every key and certificate the virtual key uses. It loads the maker's
 * key from PEM and generates a fresh 1024-bit channel key, whose modulus the maker signs with
 * SHA-1. It also makes two self-signed CAs and four container keys, each with a certificate from
 * the CA of its algorithm. Any failure aborts the process, so a finished KeyMaterial holds all of
 * them.
 */
#include "keysim/key_material.h"

#include <cstdio>
#include <cstdlib>

#include "keysim/virtual_key.h"

namespace keysim {
namespace {

[[noreturn]] void fail(const char* what) {
    // Only reachable when OpenSSL itself is broken; the key cannot stand in without its keys.
    std::fprintf(stderr, "virtual key: cannot make %s\n", what);
    std::abort();
}

// Passes through any value that tests true, such as a key pointer or a filled optional, and aborts
// on a null or empty one.
template <typename T>
T required(T value, const char* what) {
    if (!value) {
        fail(what);
    }
    return value;
}

}  // namespace

// Every caller gets the same object; the first call pays for the key generation.
const KeyMaterial& KeyMaterial::instance() {
    static const KeyMaterial material;  // thread-safe one-time construction
    return material;
}

KeyMaterial::KeyMaterial() {
    maker_ = required(loadPrivateKeyPem(makerPrivateKeyPem()), "the maker key");
    channel_ = required(generateRsa(1024), "the channel key");
    // The modulus is kept least significant byte first, as the key sends it. The digest and
    // signature are taken over exactly these bytes, and the signature is reversed the same way.
    channelModulusLsb_ = reversed(rsaModulus(channel_.get()));
    const auto hash = required(digest(EVP_sha1(), channelModulusLsb_), "the modulus digest");
    makerSignatureLsb_ =
        reversed(*required(rsaSignDigest(maker_.get(), EVP_sha1(), *hash), "the maker's signature"));

    PkeyPtr rsaCaKey = required(generateRsa(2048), "the RSA CA key");
    PkeyPtr sm2CaKey = required(generateSm2(), "the SM2 CA key");
    const std::string rsaCaName = "VOKT Test RSA CA";
    const std::string sm2CaName = "VOKT Test SM2 CA";
    X509Ptr rsaCa =
        required(makeCertificate(rsaCaKey.get(), rsaCaName, rsaCaKey.get(), rsaCaName, 1, true, false),
                 "the RSA CA certificate");
    X509Ptr sm2Ca =
        required(makeCertificate(sm2CaKey.get(), sm2CaName, sm2CaKey.get(), sm2CaName, 1, true, false),
                 "the SM2 CA certificate");
    // Only the DER of each CA certificate is kept; the CA keys and certificate objects are
    // released at the end of the constructor.
    rsaCa_ = certificateDer(rsaCa.get());
    sm2Ca_ = certificateDer(sm2Ca.get());

    struct Plan {
        std::uint8_t number;
        std::uint8_t state;
        bool exchange;
        const char* holder;
    };
    const Plan plans[] = {
        {1, kStateRsa2048, false, "VOKT Test Signer RSA2048"},
        {2, kStateRsa1024, false, "VOKT Test Signer RSA1024"},
        {3, kStateRsa1024, true, "VOKT Test Exchange RSA1024"},
        {4, kStateSm2, false, "VOKT Test Signer SM2"},
    };
    // Pre-incremented, so the container certificates get serials 101 to 104 in plan order, while
    // both CAs use 1.
    long serial = 100;
    for (const Plan& plan : plans) {
        ContainerKey k;
        k.number = plan.number;
        k.state = plan.state;
        k.exchange = plan.exchange;
        const bool sm2 = plan.state == kStateSm2;
        // SM2 for state kStateSm2; otherwise the RSA size follows the state, 2048 bits for key 1
        // and 1024 for keys 2 and 3.
        k.key = required(sm2 ? generateSm2() : generateRsa(plan.state == kStateRsa2048 ? 2048 : 1024),
                         "a container key");
        EVP_PKEY* issuer = sm2 ? sm2CaKey.get() : rsaCaKey.get();
        // The last argument carries the plan's exchange flag, so key 3's certificate differs from
        // the signing keys' certificates.
        X509Ptr cert = required(makeCertificate(k.key.get(), plan.holder, issuer, sm2 ? sm2CaName : rsaCaName,
                                                ++serial, false, plan.exchange),
                                "a container certificate");
        k.certificate = certificateDer(cert.get());
        keys_.push_back(std::move(k));
    }
}

// Linear search over the four keys. The returned pointer stays valid because keys_ is filled only
// in the constructor and the shared instance is const.
const ContainerKey* KeyMaterial::key(std::uint8_t number) const {
    for (const ContainerKey& k : keys_) {
        if (k.number == number) {
            return &k;
        }
    }
    return nullptr;
}

std::string makerModulusHexLsbFirst() {
    // Computed on the first call only. The result is empty if the maker's PEM does not load.
    // Otherwise it has two lowercase digits per modulus byte, least significant byte first, so a
    // byte 0xA7 gives "a7".
    static const std::string hex = [] {
        PkeyPtr maker = loadPrivateKeyPem(makerPrivateKeyPem());
        std::string out;
        if (!maker) {
            return out;
        }
        static const char digits[] = "0123456789abcdef";
        for (std::uint8_t b : reversed(rsaModulus(maker.get()))) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    }();
    return hex;
}

}  // namespace keysim
