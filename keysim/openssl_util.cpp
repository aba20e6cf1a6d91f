#include "keysim/openssl_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace keysim {
namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::optional<Bytes> derSignatureToRs(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) {
        return std::nullopt;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    Bytes out(64);
    if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
        return std::nullopt;
    }
    return out;
}

bool addName(X509_NAME* name, const std::string& cn) {
    const auto* o = reinterpret_cast<const unsigned char*>("VOKT Test");
    const auto* c = reinterpret_cast<const unsigned char*>(cn.c_str());
    return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, o, -1, -1, 0) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, c, -1, -1, 0) == 1;
}

bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Bytes reversed(std::span<const std::uint8_t> in) {
    return Bytes(in.rbegin(), in.rend());
}

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        out.assign(n, 0);  // never happens with the default provider; keeps the size promise
    }
    return out;
}

PkeyPtr generateRsa(unsigned bits) {
    return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

PkeyPtr generateSm2() {
    return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

PkeyPtr loadPrivateKeyPem(const char* pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, -1));
    if (!bio) {
        return nullptr;
    }
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr publicKeyFromDer(std::span<const std::uint8_t> spki) {
    const unsigned char* p = spki.data();
    return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

bool isSm2(EVP_PKEY* key) {
    return EVP_PKEY_is_a(key, "SM2") == 1;
}

std::size_t rsaModulusBytes(EVP_PKEY* key) {
    return static_cast<std::size_t>(EVP_PKEY_get_size(key));
}

Bytes rsaModulus(EVP_PKEY* key) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) {
        return {};
    }
    std::unique_ptr<BIGNUM, BnFree> n(raw);
    Bytes out(rsaModulusBytes(key));
    if (BN_bn2binpad(n.get(), out.data(), static_cast<int>(out.size())) < 0) {
        return {};
    }
    return out;
}

Bytes sm2PublicXY(EVP_PKEY* key) {
    unsigned char buf[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1 ||
        len != 65 || buf[0] != 0x04) {
        return {};
    }
    return Bytes(buf + 1, buf + 65);
}

std::optional<Bytes> rsaPrivateRaw(EVP_PKEY* key, std::span<const std::uint8_t> in) {
    const std::size_t k = rsaModulusBytes(key);
    if (in.size() != k) {
        return std::nullopt;
    }
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        return std::nullopt;
    }
    Bytes out(k);
    size_t outLen = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, in.data(), in.size()) != 1) {
        return std::nullopt;
    }
    // OpenSSL drops nothing with RSA_NO_PADDING, but keep the fixed width whatever it returns.
    Bytes fixed(k - std::min(k, outLen), 0);
    fixed.insert(fixed.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outLen));
    return fixed;
}

std::optional<Bytes> rsaDecryptPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> in) {
    // Parsed by hand so that the check is exactly PKCS#1 v1.5 (no implicit rejection).
    auto block = rsaPrivateRaw(key, in);
    if (!block || block->size() < 11 || (*block)[0] != 0x00 || (*block)[1] != 0x02) {
        return std::nullopt;
    }
    auto sep = std::find(block->begin() + 2, block->end(), std::uint8_t{0});
    if (sep == block->end() || sep - block->begin() < 10) {
        return std::nullopt;
    }
    return Bytes(sep + 1, block->end());
}

std::optional<Bytes> rsaSignDigest(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> dgst) {
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
        return std::nullopt;
    }
    Bytes out(rsaModulusBytes(key));
    size_t len = out.size();
    if (EVP_PKEY_sign(ctx.get(), out.data(), &len, dgst.data(), dgst.size()) != 1 || len != out.size()) {
        return std::nullopt;
    }
    return out;
}

std::optional<Bytes> sm2SignDigest(EVP_PKEY* key, std::span<const std::uint8_t> e) {
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) {
        return std::nullopt;
    }
    Bytes der(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    size_t len = der.size();
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()) != 1) {
        return std::nullopt;
    }
    return derSignatureToRs(std::span(der).first(len));
}

std::optional<Bytes> sm2SignMessage(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    MdCtxPtr mctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by mctx
    if (!mctx || EVP_DigestSignInit(mctx.get(), &pctx, EVP_sm3(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, 16) != 1) {
        return std::nullopt;
    }
    Bytes der(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    size_t len = der.size();
    if (EVP_DigestSign(mctx.get(), der.data(), &len, message.data(), message.size()) != 1) {
        return std::nullopt;
    }
    return derSignatureToRs(std::span(der).first(len));
}

std::optional<Bytes> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::optional<Bytes> tdesEcb(std::span<const std::uint8_t> key16,
                             std::span<const std::uint8_t> data,
                             bool encrypt) {
    if (key16.size() != 16 || data.size() % 8 != 0) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key16.data(), nullptr, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return std::nullopt;
    }
    Bytes out(data.size() + 8);
    int len = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

X509Ptr makeCertificate(EVP_PKEY* subjectKey,
                        const std::string& subjectCn,
                        EVP_PKEY* issuerKey,
                        const std::string& issuerCn,
                        long serial,
                        bool ca,
                        bool exchange) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 365 * 24 * 3600) ||
        !addName(X509_get_subject_name(cert.get()), subjectCn) ||
        !addName(X509_get_issuer_name(cert.get()), issuerCn) ||
        X509_set_pubkey(cert.get(), subjectKey) != 1) {
        return nullptr;
    }
    const bool extensionsOk = ca ? addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                                       addExtension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
                                 : addExtension(cert.get(), NID_key_usage,
                                                exchange ? "critical,keyEncipherment,dataEncipherment"
                                                         : "critical,digitalSignature,nonRepudiation");
    if (!extensionsOk) {
        return nullptr;
    }
    if (isSm2(issuerKey)) {
        MdCtxPtr mctx(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        if (!mctx || EVP_DigestSignInit(mctx.get(), &pctx, EVP_sm3(), nullptr, issuerKey) != 1 ||
            EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, 16) != 1 ||
            X509_sign_ctx(cert.get(), mctx.get()) <= 0) {
            return nullptr;
        }
    } else if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

Bytes certificateDer(X509* cert) {
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

}  // namespace keysim
