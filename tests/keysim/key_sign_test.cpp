// Hashing and signing on the key, checked with OpenSSL against the public keys of the certificates.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>

#include "tests/keysim/key_host.h"

namespace keysim::testing {
namespace {

// Signs data on a key opened by OpenKey and checks each signature with OpenSSL against the public
// key from the certificate the key returns. In on-key signing, signOnKey sends the environment
// (key reference and algorithm) and then the data in chunks. The key then holds a "sign" operation
// that answers polls with 0x6F00 until a confirm, cancel or time-out, and the next poll carries
// the signature or the refusal. Host-hashed signing and the raw private-key operation answer
// directly. RSA results come least significant byte first and are reversed before checking, and
// SM2 results come as r || s and are turned into DER, verified with the identity kSm2Id.
constexpr char kSm2Id[] = "1234567812345678";

// Owns the parsed certificate; x509 stays null when the DER does not parse, and key() lends the
// public key without passing ownership.
struct Cert {
    explicit Cert(const Bytes& der) {
        const unsigned char* p = der.data();
        x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    ~Cert() { X509_free(x509); }
    EVP_PKEY* key() const { return X509_get0_pubkey(x509); }
    X509* x509 = nullptr;
};

// Expects at least 64 bytes: r in the first 32 and s in the next 32, both big-endian; set0 hands
// both numbers to sig, so they are freed along with it.
Bytes rsToDer(const Bytes& rs) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// E0 gives MD5, E1 SHA-1 and E2 SHA-256; every other byte, E7 included, falls through to SM3.
const EVP_MD* mdOf(std::uint8_t alg) {
    return alg == 0xE0 ? EVP_md5() : alg == 0xE1 ? EVP_sha1() : alg == 0xE2 ? EVP_sha256() : EVP_sm3();
}

// Verifies a signature as the key returns it: RSA least significant byte first, SM2 as r || s.
bool verifies(EVP_PKEY* key, std::uint8_t alg, const Bytes& message, const Bytes& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit(ctx, &pctx, mdOf(alg), nullptr, key);
    Bytes sig = signature;
    // SM2 verification needs the identity set on the context before the digest, the same 16 bytes
    // that sm2Z hashes; a signature that is not 64 bytes becomes empty, so the verification fails.
    if (alg == 0xE7) {
        EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16);
        sig = signature.size() == 64 ? rsToDer(signature) : Bytes{};
    } else {
        sig = rev(signature);
    }
    const int ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return ok == 1;
}

// The MSE and PSO chunks of on-key signing, as the host sends them; the last PSO's status word.
std::uint16_t signOnKey(Host& host, std::uint8_t key, std::uint8_t alg, const Bytes& data) {
    // A refused environment is returned as it is, and no data chunk is sent.
    const std::uint16_t mse = swOf(host.send({0x80, 0x22, 0x41, 0xAA, 0x02, key, alg}));
    if (mse != 0x9000) {
        return mse;
    }
    std::uint16_t last = 0x9000;
    // Chunks of at most 240 bytes: 481 bytes go as 240, 240 and 1. Only the last chunk gets P2
    // 0x9A, the others 0x9B. Empty data sends no chunk and returns 0x9000.
    for (std::size_t at = 0; at < data.size(); at += 240) {
        const std::size_t n = std::min<std::size_t>(240, data.size() - at);
        const bool final = at + n == data.size();
        Bytes apdu{0x80, 0x2A, 0xFF, static_cast<std::uint8_t>(final ? 0x9A : 0x9B),
                   static_cast<std::uint8_t>(n)};
        apdu.insert(apdu.end(), data.begin() + static_cast<long>(at),
                    data.begin() + static_cast<long>(at + n));
        last = swOf(host.send(apdu));
        if (last != 0x9000) {
            break;
        }
    }
    return last;
}

TEST(KeySign, OnKeySignaturesVerifyAgainstTheCertificates) {
    OpenKey k;
    ASSERT_EQ(k.host.verify("12345678"), 0x9000);
    struct Case {
        std::uint8_t key;
        std::uint8_t alg;
        std::size_t length;
        std::size_t signatureLength;
    };
    // The lengths cover one partial chunk (1, 17, 100), a full chunk plus one byte (241), exactly
    // two full chunks (480) and two plus one (481). The signature lengths are 256 bytes for key 1,
    // 128 for keys 2 and 3, and the 64 bytes of r || s for the SM2 key 4.
    const Case cases[] = {
        {1, 0xE2, 100, 256}, {1, 0xE1, 241, 256}, {2, 0xE2, 480, 128}, {3, 0xE1, 1, 128},
        {2, 0xE0, 17, 128},  {4, 0xE7, 100, 64},  {4, 0xE7, 481, 64},
    };
    for (const Case& c : cases) {
        const Bytes data = randomBytes(c.length);
        ASSERT_EQ(signOnKey(k.host, c.key, c.alg, data), 0x9000) << int(c.key);
        // The final chunk only starts the operation: the first poll still waits, and only the poll
        // after pressConfirm carries the signature.
        EXPECT_EQ(k.key.pendingOperation(), "sign");
        EXPECT_EQ(swOf(k.host.poll()), 0x6F00);
        ASSERT_TRUE(k.key.pressConfirm());
        const Bytes r = k.host.poll();
        ASSERT_EQ(swOf(r), 0x9000);
        const Bytes signature = dataOf(r);
        EXPECT_EQ(signature.size(), c.signatureLength);
        Cert cert(k.key.certificate(c.key));
        EXPECT_TRUE(verifies(cert.key(), c.alg, data, signature))
            << "key " << int(c.key) << " length " << c.length;
    }
}

TEST(KeySign, SigningEnvironmentChecks) {
    OpenKey k;
    struct Case {
        const char* what;
        std::uint8_t key;
        std::uint8_t alg;
        std::uint16_t sw;
    };
    // An algorithm that does not fit the key is refused as 0x6985; a reference that names no
    // container key, including the channel key 0x62, is refused as 0x6A88.
    const Case cases[] = {
        {"SM3 with an RSA key", 1, 0xE7, 0x6985},
        {"SHA-256 with an SM2 key", 4, 0xE2, 0x6985},
        {"unknown algorithm", 1, 0xE5, 0x6985},
        {"no such key", 9, 0xE2, 0x6A88},
        {"the channel key is no container key", 0x62, 0xE2, 0x6A88},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(swOf(k.host.send({0x80, 0x22, 0x41, 0xAA, 0x02, c.key, c.alg})), c.sw) << c.what;
    }
    // The environment is accepted without a verified PIN, but the data is refused with 0x6982 and
    // nothing is left pending.
    EXPECT_EQ(signOnKey(k.host, 1, 0xE2, Bytes(10, 1)), 0x6982) << "no PIN verified";
    EXPECT_EQ(k.key.pendingOperation(), "");
    // A lone final chunk still finds the environment set above, so the only refusal is the missing
    // PIN.
    EXPECT_EQ(swOf(k.host.send({0x80, 0x2A, 0xFF, 0x9A, 0x01, 0x00})), 0x6982)
        << "the environment stays, the PIN is still missing";
}

TEST(KeySign, RefusedOrExpiredSigningGivesNoSignature) {
    struct Case {
        const char* what;
        std::chrono::milliseconds timeout;
        int button;  // 1 cancel, 2 time-out, 0 none
        std::uint16_t sw;
    };
    // Sixty seconds is long enough that only the control ends the wait in the first two cases; one
    // millisecond has passed long before the 20 ms sleep in the third.
    const Case cases[] = {
        {"cancelled on the key", std::chrono::milliseconds(60000), 1, 0x6A87},
        {"timed out by the control", std::chrono::milliseconds(60000), 2, 0x6987},
        {"the key's own time-out", std::chrono::milliseconds(1), 0, 0x6987},
    };
    for (const Case& c : cases) {
        KeyProfile p;
        p.pendingTimeout = c.timeout;
        OpenKey k(p);
        ASSERT_EQ(k.host.verify("12345678"), 0x9000);
        ASSERT_EQ(signOnKey(k.host, 4, 0xE7, Bytes(32, 7)), 0x9000);
        if (c.button == 1) {
            k.key.pressCancel();
        } else if (c.button == 2) {
            k.key.timeOutPending();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const Bytes r = k.host.poll();
        EXPECT_EQ(swOf(r), c.sw) << c.what;
        EXPECT_TRUE(dataOf(r).empty()) << c.what;
    }
}

TEST(KeySign, AutoConfirmAnswersTheFirstPollAfterItsDelay) {
    KeyProfile p;
    // With no delay, the first poll already returns the signature and not 0x6F00.
    p.autoConfirmAfter = std::chrono::milliseconds(0);
    OpenKey k(p);
    ASSERT_EQ(k.host.verify("12345678"), 0x9000);
    const Bytes data = randomBytes(50);
    ASSERT_EQ(signOnKey(k.host, 2, 0xE2, data), 0x9000);
    const Bytes r = k.host.poll();
    ASSERT_EQ(swOf(r), 0x9000);
    Cert cert(k.key.certificate(2));
    EXPECT_TRUE(verifies(cert.key(), 0xE2, data, dataOf(r)));

    KeyProfile slow;
    // With an hour's delay, the first poll after a PIN change still finds the change waiting.
    slow.autoConfirmAfter = std::chrono::hours(1);
    OpenKey later(slow);
    ASSERT_EQ(later.host.change("12345678", "abcdefgh"), 0x6F00);
    EXPECT_EQ(swOf(later.host.poll()), 0x6F00);
}

TEST(KeySign, ButtonPressedFromAnotherThread) {
    OpenKey k;
    ASSERT_EQ(k.host.verify("12345678"), 0x9000);
    ASSERT_EQ(signOnKey(k.host, 1, 0xE2, Bytes(64, 3)), 0x9000);
    // Both sides keep at it until the signature comes, within a bound that leaves room for a loaded
    // machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The control thread presses only once the key shows "sign" pending, and pressed tells the
    // main thread whether a press succeeded; both loops give up at the shared deadline.
    std::atomic<bool> pressed{false};
    std::thread control([&] {
        while (!pressed && std::chrono::steady_clock::now() < until) {
            pressed = k.key.pendingOperation() == "sign" && k.key.pressConfirm();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Bytes r;
    while (std::chrono::steady_clock::now() < until) {
        r = k.host.poll();
        if (swOf(r) != 0x6F00) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    control.join();
    EXPECT_TRUE(pressed);
    EXPECT_EQ(swOf(r), 0x9000);
    EXPECT_EQ(dataOf(r).size(), 256u);
}

// Z of the SM2 usage rules over the default identity, computed here from the published curve.
Bytes sm2Z(const Bytes& xy) {
    // The hashed input is the identity's length in bits as two bytes, then the identity, these
    // curve constants, and the public point xy.
    const Bytes curve =
        hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
            "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
            "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
            "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    Bytes in(2 + 16);
    in[1] = 0x80;  // the identity's length in bits
    std::copy(kSm2Id, kSm2Id + 16, in.begin() + 2);
    in = cat(cat(in, curve), xy);
    Bytes z(32);
    EVP_Digest(in.data(), in.size(), z.data(), nullptr, EVP_sm3(), nullptr);
    return z;
}

TEST(KeySign, HostHashedSigning) {
    OpenKey k;
    const Bytes message = randomBytes(77);
    auto signHash = [&](std::uint8_t key, std::uint8_t alg, const Bytes& hash) {
        EXPECT_EQ(swOf(k.host.send({0x80, 0x22, 0x41, 0xB6, 0x02, key, alg})), 0x9000);
        return k.host.send(cat({0x80, 0x2A, 0x9E, 0x9A, static_cast<std::uint8_t>(hash.size())}, hash));
    };
    Bytes sha256(32);
    EVP_Digest(message.data(), message.size(), sha256.data(), nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(swOf(signHash(1, 0xE2, sha256)), 0x6982) << "no PIN verified";
    ASSERT_EQ(k.host.verify("12345678"), 0x9000);
    // The digest must match the selected algorithm, here SHA-256's 32 bytes, so 20 bytes are
    // refused as 0x6700.
    EXPECT_EQ(swOf(signHash(1, 0xE2, Bytes(20, 1))), 0x6700) << "digest of the wrong size";

    const Bytes rsa = signHash(1, 0xE2, sha256);
    ASSERT_EQ(swOf(rsa), 0x9000);
    Cert rsaCert(k.key.certificate(1));
    EXPECT_TRUE(verifies(rsaCert.key(), 0xE2, message, dataOf(rsa)));

    // Key 4's public point is read back so that e = SM3(Z || message) can be computed here and
    // handed to the key as the digest.
    const Bytes xy = dataOf(k.host.send({0x80, 0xB1, 0x02, 0x04, 0x00}));
    Bytes e(32);
    const Bytes zm = cat(sm2Z(xy), message);
    EVP_Digest(zm.data(), zm.size(), e.data(), nullptr, EVP_sm3(), nullptr);
    const Bytes sm2 = signHash(4, 0xE7, e);
    ASSERT_EQ(swOf(sm2), 0x9000);
    Cert sm2Cert(k.key.certificate(4));
    // OpenSSL recomputes Z and e from the message and kSm2Id, so a match shows the key signed the
    // e it was given, unchanged.
    EXPECT_TRUE(verifies(sm2Cert.key(), 0xE7, message, dataOf(sm2)));
    EXPECT_EQ(k.key.pendingOperation(), "") << "host-hashed signing does not wait";
}

TEST(KeySign, RawPrivateKeyOperation) {
    OpenKey k;
    ASSERT_EQ(k.host.verify("12345678"), 0x9000);
    ASSERT_EQ(swOf(k.host.send({0x80, 0x22, 0x41, 0xB8, 0x01, 0x03})), 0x9000);
    Bytes input = randomBytes(128);
    input.back() = 0x01;  // LSB first: keep the number below the modulus
    const Bytes r = k.host.send(cat({0x80, 0x2A, 0x80, 0x86, 0x80}, input));
    ASSERT_EQ(swOf(r), 0x9000);
    Cert cert(k.key.certificate(3));
    // Raising the result to the public exponent gives the input back, so the key applied the
    // private exponent with no padding; the reversals convert between the key's byte order and
    // OpenSSL's.
    EXPECT_EQ(rev(rsaPublicRaw(cert.key(), rev(dataOf(r)))), input);
    EXPECT_EQ(swOf(k.host.send(cat({0x80, 0x2A, 0x80, 0x86, 0x40}, Bytes(64, 1)))), 0x6700);
    ASSERT_EQ(swOf(k.host.send({0x80, 0x22, 0x41, 0xB8, 0x01, 0x04})), 0x9000);
    EXPECT_EQ(swOf(k.host.send(cat({0x80, 0x2A, 0x80, 0x86, 0x40}, Bytes(64, 1)))), 0x6985) << "SM2 key";
}

}  // namespace
}  // namespace keysim::testing
