// A host for the virtual key in tests, written apart from the key's own code: the bulk-only exchange as
// the monitor runs it, the secure channel and the PIN blocks as the key access library makes them, all
// with OpenSSL directly.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keysim/virtual_key.h"

namespace keysim::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes rev(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::uint16_t swOf(const Bytes& r) {
    return r.size() < 2 ? 0 : static_cast<std::uint16_t>(r[r.size() - 2] << 8 | r.back());
}

inline Bytes dataOf(const Bytes& r) {
    return r.size() < 2 ? Bytes{} : Bytes(r.begin(), r.end() - 2);
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// An RSA public key from a big-endian modulus and the exponent 65537.
inline Pkey rsaPublic(const Bytes& modulusBe) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    BIGNUM* n = BN_bin2bn(modulusBe.data(), static_cast<int>(modulusBe.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    BN_free(n);
    BN_free(e);
    return Pkey(key);
}

// x^65537 mod n, big-endian in and out.
inline Bytes rsaPublicRaw(EVP_PKEY* key, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    size_t len = out.size();
    const int ok = EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    return ok == 1 ? out : Bytes{};
}

inline Bytes rsaEncryptPkcs1(EVP_PKEY* key, const Bytes& message) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    size_t len = out.size();
    EVP_PKEY_encrypt(ctx, out.data(), &len, message.data(), message.size());
    EVP_PKEY_CTX_free(ctx);
    return out;
}

inline Bytes tdes(const Bytes& key, const Bytes& data, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 8);
    int len = 0;
    int tail = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

inline Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// The bulk-only exchange of the monitor: write CBW, command, CSW; then read CBWs until something other
// than a bare CSW comes back, then the closing CSW.
class BulkHost {
  public:
    explicit BulkHost(VirtualKey& key) : key_(key) {}

    static Bytes cbw(bool write, std::uint32_t length) {
        Bytes c(31, 0);
        std::memcpy(c.data(), "USBC", 4);
        std::memset(c.data() + 4, 0x11, 4);
        c[8] = static_cast<std::uint8_t>(length);
        c[12] = write ? 0x00 : 0x80;
        c[14] = 6;
        const std::uint8_t block[] = {0xFF, static_cast<std::uint8_t>(write ? 0x01 : 0x02), 0x00, 0x00, 0x1D,
                                      0x04};
        std::memcpy(c.data() + 15, block, sizeof block);
        return c;
    }

    static bool isCsw(const Bytes& b) {
        static const std::uint8_t tag[] = {0x11, 0x11, 0x11, 0x11};
        return b.size() == 13 && std::memcmp(b.data(), "USBS", 4) == 0 &&
               std::memcmp(b.data() + 4, tag, 4) == 0 && b[9] == 0 && b[10] == 0 && b[11] == 0;
    }

    Bytes in(std::size_t max) {
        auto got = key_.hostIn(max);
        EXPECT_TRUE(got.has_value()) << "the key left an IN transfer pending";
        return got.value_or(Bytes{});
    }

    // One command, as the monitor sends it; the response with its status word.
    Bytes exchange(const Bytes& apdu) {
        key_.hostOut(cbw(true, static_cast<std::uint32_t>(apdu.size())));
        key_.hostOut(apdu);
        EXPECT_TRUE(isCsw(in(1026)));
        readRounds = 0;
        Bytes data;
        do {
            key_.hostOut(cbw(false, 255));
            ++readRounds;
            data = in(1026);
        } while (isCsw(data) && readRounds < 100);
        EXPECT_TRUE(isCsw(in(256)));
        return data;
    }

    int readRounds = 0;

  private:
    VirtualKey& key_;
};

// The host end of the secure channel and the PIN blocks.
class Host {
  public:
    explicit Host(VirtualKey& key) : bulk(key) {}

    // Sets up the channel as the host library does; false when any check fails.
    bool establish() {
        const Bytes a = bulk.exchange({0x80, 0x71, 0x00, 0x02, 0x80});
        const Bytes b = bulk.exchange({0x80, 0x71, 0x00, 0x01, 0x80});
        if (swOf(a) != 0x9000 || swOf(b) != 0x9000) {
            return false;
        }
        modulusLsb = dataOf(a);
        const Bytes sig = dataOf(b);
        if (!makerSignatureValid(modulusLsb, sig)) {
            return false;
        }
        channelKey = rsaPublic(rev(modulusLsb));
        k1 = randomBytes(16);
        const Bytes c = rev(rsaEncryptPkcs1(channelKey.get(), k1));
        const Bytes r = bulk.exchange(cat({0x80, 0x72, 0x00, 0x00, 0x80}, c));
        if (swOf(r) != 0x9000) {
            return false;
        }
        secure = true;
        return true;
    }

    // B^e mod maker modulus must be the type-01 block over SHA-1(A), compared least significant byte first.
    static bool makerSignatureValid(const Bytes& aLsb, const Bytes& bLsb) {
        Pkey maker = rsaPublic(rev(hex(makerModulusHexLsbFirst())));
        const Bytes opened = rsaPublicRaw(maker.get(), rev(bLsb));
        Bytes expected{0x00, 0x01};
        expected.resize(128 - 1 - 15 - 20, 0xFF);  // then the separator, prefix and digest
        expected.push_back(0x00);
        const Bytes prefix = hex("3021300906052b0e03021a05000414");
        expected.insert(expected.end(), prefix.begin(), prefix.end());
        Bytes digest(20);
        EVP_Digest(aLsb.data(), aLsb.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
        expected.insert(expected.end(), digest.begin(), digest.end());
        return opened == expected;
    }

    Bytes wrap(const Bytes& apdu) const {
        Bytes body = apdu;
        const std::uint8_t pad = static_cast<std::uint8_t>(8 - body.size() % 8);
        body.insert(body.end(), pad, pad);
        const Bytes enc = tdes(rev(k1), body, true);
        return cat({0x80, 0x74, 0x00, 0x00, static_cast<std::uint8_t>(enc.size())}, enc);
    }

    // One command: wrapped in a secure session; the plain response (data and status word).
    Bytes send(const Bytes& apdu) {
        if (!secure) {
            return bulk.exchange(apdu);
        }
        return open(bulk.exchange(wrap(apdu)));
    }

    // A wrapped response as the key sent it: the plain response inside, or the outer refusal.
    Bytes open(const Bytes& r) const {
        if (swOf(r) != 0x9000) {
            return r;
        }
        Bytes plain = tdes(rev(k1), dataOf(r), false);
        if (plain.empty() || plain.back() < 1 || plain.back() > 8) {
            ADD_FAILURE() << "bad padding in an enciphered response";
            return {};
        }
        plain.resize(plain.size() - plain.back());
        return plain;
    }

    // The key's public modulus (for PIN blocks) as the host reads it after the channel.
    void readModulus() {
        const Bytes r = send({0x80, 0xB1, 0x02, 0x62, 0x00});
        ASSERT_EQ(swOf(r), 0x9000);
        ASSERT_EQ(r.size(), 134u);
        modulusLsb.assign(r.begin(), r.begin() + 128);
        channelKey = rsaPublic(rev(modulusLsb));
    }

    Bytes challenge() {
        const Bytes r = send({0x00, 0x84, 0x00, 0x00, 0x10});
        EXPECT_EQ(swOf(r), 0x9000);
        return dataOf(r);
    }

    // The 128-byte PIN block over a plain body (what follows the challenge).
    Bytes pinBlock(const Bytes& challenge16, const Bytes& body) const {
        return rev(rsaEncryptPkcs1(channelKey.get(), rev(cat(challenge16, body))));
    }

    static Bytes lv(const std::string& pin) {
        Bytes out(pin.size() + 1);
        out[0] = static_cast<std::uint8_t>(pin.size());
        std::copy(pin.begin(), pin.end(), out.begin() + 1);
        return out;
    }

    std::uint16_t verify(const std::string& pin, std::uint8_t reference = 1) {
        const Bytes block = pinBlock(challenge(), lv(pin));
        return swOf(send(cat({0x80, 0x20, 0x00, reference, 0x80}, block)));
    }

    std::uint16_t change(const std::string& oldPin, const std::string& newPin) {
        const Bytes block = pinBlock(challenge(), cat(lv(oldPin), lv(newPin)));
        return swOf(send(cat({0x80, 0x24, 0x00, 0x01, 0x80}, block)));
    }

    std::uint16_t pinState(std::uint8_t reference = 1) {
        return swOf(send({0x80, 0x20, 0x00, reference, 0x00}));
    }

    Bytes poll() { return send({0x80, 0x32, 0x00, 0x00, 0x00}); }

    BulkHost bulk;
    bool secure = false;
    Bytes k1;
    Bytes modulusLsb;
    Pkey channelKey;
};

// A key with a secure channel and the modulus read, as every client has it after opening the key.
struct OpenKey {
    explicit OpenKey(KeyProfile profile = {}) : key(std::move(profile)), host(key) {
        EXPECT_TRUE(host.establish());
        host.readModulus();
    }
    VirtualKey key;
    Host host;
};

}  // namespace keysim::testing
