// A 1024-bit RSA key made with OpenSSL, under which the tests have PIN blocks enciphered and then
// decipher them to see what the key would read.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "foundation/bytearray.h"

namespace keycommand_test {

class PinBlockKey {
  public:
    PinBlockKey() : key_(EVP_RSA_gen(1024), EVP_PKEY_free) {
        BIGNUM* n = nullptr;
        u8 be[128] = {};
        if (key_ && EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            BN_bn2binpad(n, be, sizeof(be)) == 128) {
            modulusLsb_ = ByteArray(be, sizeof(be));
            modulusLsb_.reverse();
        }
        BN_free(n);
    }

    // 128 bytes, least significant byte first, as the session holds it; empty if generation failed.
    const ByteArray& modulusLsb() const { return modulusLsb_; }

    // The raw RSA decipherment of a block (least significant byte first): the big-endian encoded
    // message, empty on failure.
    ByteArray rawDecipher(const ByteArray& blockLsb) const {
        ByteArray in(blockLsb);
        in.reverse();
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        EVP_PKEY_decrypt_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
        u8 out[128];
        size_t outLen = sizeof(out);
        if (EVP_PKEY_decrypt(ctx.get(), out, &outLen, in.data(), in.length()) != 1) {
            return ByteArray();
        }
        return ByteArray(out, static_cast<u32>(outLen));
    }

    // The plain PIN block a block carries: the message of a well-formed EME-PKCS1-v1_5 block (00 02,
    // at least eight non-zero bytes, 00), put back in natural order. The single byte EE when the
    // block is malformed.
    ByteArray plainBlockOf(const ByteArray& blockLsb) const {
        const ByteArray em = rawDecipher(blockLsb);
        const ByteArray malformed(u8{0xEE}, 1);
        if (em.length() != 128 || em[0] != 0x00 || em[1] != 0x02) {
            return malformed;
        }
        u32 i = 2;
        while (i < em.length() && em[i] != 0x00) {
            ++i;
        }
        if (i - 2 < 8 || i == em.length()) {
            return malformed;
        }
        ByteArray message = em.sub(i + 1, ByteArray::npos);
        message.reverse();
        return message;
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    ByteArray modulusLsb_;
};

}  // namespace keycommand_test
