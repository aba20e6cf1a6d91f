/*
 * Decodes DER certificates and PKCS#11-style EC attributes into OpenSSL keys, and pulls out the
 * raw values tests compare against: RSA modulus and exponent, the SM2 point, and the encoded Names
 * and serial. Keys come back as owned Pkey handles and values as byte vectors; a failure gives
 * null, false or an empty vector rather than throwing, so callers check for emptiness. Keys from
 * publicKeyOf or ecPublicKey feed verifies, and RSA keys also feed rsaPublicRaw.
 */
#include "tests/support/openssl_checks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

namespace vokt::openssl_checks {

Pkey publicKeyOf(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) {
        return nullptr;
    }
    // X509_get_pubkey hands back a reference the Pkey now owns, so the key stays valid after the
    // certificate is freed.
    Pkey key(X509_get_pubkey(x));
    X509_free(x);
    return key;
}

namespace {

// A big-number parameter of a key, big-endian.
Bytes bigParam(EVP_PKEY* key, const char* name) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &n) != 1) {
        return {};
    }
    // BN_num_bytes gives the minimal length, so leading zeros are dropped: an exponent of 65537
    // comes out as the three bytes 01 00 01.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

}  // namespace

Bytes rsaModulus(EVP_PKEY* key) {
    return bigParam(key, OSSL_PKEY_PARAM_RSA_N);
}

Bytes rsaExponent(EVP_PKEY* key) {
    return bigParam(key, OSSL_PKEY_PARAM_RSA_E);
}

Pkey ecPublicKey(const Bytes& ecParams, const Bytes& ecPoint) {
    const unsigned char* p = ecParams.data();
    ASN1_OBJECT* curve = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ecParams.size()));
    const unsigned char* q = ecPoint.data();
    ASN1_OCTET_STRING* point = d2i_ASN1_OCTET_STRING(nullptr, &q, static_cast<long>(ecPoint.size()));
    Pkey key;
    // Both read pointers must stop exactly at the end of their buffers, so trailing bytes after
    // either DER value leave the key null.
    if (curve != nullptr && point != nullptr && p == ecParams.data() + ecParams.size() &&
        q == ecPoint.data() + ecPoint.size()) {
        const int nid = OBJ_obj2nid(curve);
        const char* group = nid == NID_sm2 ? "SM2" : OBJ_nid2sn(nid);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point->data,
                                              static_cast<std::size_t>(point->length)),
            OSSL_PARAM_construct_end(),
        };
        // SM2 keys are built under the "SM2" algorithm rather than "EC", so EVP_PKEY_is_a(key,
        // "SM2") in verifies picks the SM2 path for them.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, nid == NID_sm2 ? "SM2" : "EC", nullptr);
        EVP_PKEY* made = nullptr;
        if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_PUBLIC_KEY, params) == 1) {
            key.reset(made);
        }
        EVP_PKEY_CTX_free(ctx);
    }
    // Freed on every path, including when only one of the two decoded.
    ASN1_OBJECT_free(curve);
    ASN1_OCTET_STRING_free(point);
    return key;
}

CertificateIds certificateIds(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) {
        return {};
    }
    // With a null output buffer, the i2d call allocates one itself; its bytes are copied out and
    // the buffer is freed, and a length of zero or less leaves the field empty.
    auto encoded = [](auto&& i2d) {
        unsigned char* bytes = nullptr;
        const int length = i2d(&bytes);
        Bytes out;
        if (length > 0) {
            out.assign(bytes, bytes + length);
        }
        OPENSSL_free(bytes);
        return out;
    };
    CertificateIds ids;
    // The getters return pointers into x, so all three encodings must happen before X509_free
    // below.
    ids.subject = encoded([&](unsigned char** out) { return i2d_X509_NAME(X509_get_subject_name(x), out); });
    ids.issuer = encoded([&](unsigned char** out) { return i2d_X509_NAME(X509_get_issuer_name(x), out); });
    ids.serialNumber =
        encoded([&](unsigned char** out) { return i2d_ASN1_INTEGER(X509_get0_serialNumber(x), out); });
    X509_free(x);
    return ids;
}

Bytes sm2Point(EVP_PKEY* key) {
    // 65 bytes is the 04 prefix plus 32-byte x and y; any other length, such as a 33-byte
    // compressed point, gives an empty result.
    Bytes out(65);
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1 ||
        len != 65) {
        return {};
    }
    return Bytes(out.begin() + 1, out.end());  // x || y after the 04
}

bool verifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& signature) {
    // RSA signatures go to OpenSSL as given, but the verifier expects SM2 signatures DER-encoded,
    // so the 64-byte r || s is split into two 32-byte halves and re-encoded.
    Bytes der = signature;
    if (EVP_PKEY_is_a(key, "SM2")) {
        if (signature.size() != 64) {
            return false;
        }
        ECDSA_SIG* sig = ECDSA_SIG_new();
        // set0 hands both BIGNUMs to sig, so ECDSA_SIG_free releases them too.
        ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                       BN_bin2bn(signature.data() + 32, 32, nullptr));
        unsigned char* out = nullptr;
        const int len = i2d_ECDSA_SIG(sig, &out);
        ECDSA_SIG_free(sig);
        if (len <= 0) {
            return false;
        }
        der.assign(out, out + len);
        OPENSSL_free(out);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
    if (ok && EVP_PKEY_is_a(key, "SM2")) {
        // SM2 verification folds a signer ID into the digest, so the signer must have used this
        // same 16-byte ID or the check fails.
        ok = EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1;
    }
    ok = ok && EVP_DigestVerify(ctx, der.data(), der.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

Bytes digestOf(const EVP_MD* md, const Bytes& data) {
    // Sized for any digest, then cut to what it wrote: SHA-256 leaves 32 bytes.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

Bytes rsaPublicRaw(EVP_PKEY* key, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // With RSA_NO_PADDING the whole recovered block is kept, so a 2048-bit key gives 256 bytes.
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t len = out.size();
    const bool ok = ctx != nullptr && EVP_PKEY_verify_recover_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_verify_recover(ctx, out.data(), &len, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        return {};
    }
    out.resize(len);
    return out;
}

}  // namespace vokt::openssl_checks
