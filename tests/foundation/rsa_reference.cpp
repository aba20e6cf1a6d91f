/*
 * Reference RSA and big-number operations built on the OpenSSL 3 EVP and parameter APIs, for
 * checking other code in tests. Key holds an EVP_PKEY behind Impl, made either by generation or
 * from big-endian parts. Raw, PKCS#1 v1.5 encryption, decryption and signing all go through
 * Impl::run, which builds a fresh context per call. Failures come back as empty Bytes or false
 * rather than exceptions. A Key whose generation or import failed holds a null key, which valid()
 * reports.
 */
#include "tests/foundation/rsa_reference.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <utility>

namespace ref {
namespace {

// Adapts an OpenSSL free function to unique_ptr, so every handle is released on each early return.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

Bn ToBn(const Bytes& b) {
    // Reads bytes as a big-endian unsigned number; an empty input gives zero.
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

Bytes FromBn(const BIGNUM* b, std::size_t len) {
    Bytes out(len);
    // Left-pads with zeros to len, so 0x0101 with len 4 gives 00 00 01 01. A value longer than len
    // makes BN_bn2binpad fail and yields empty Bytes.
    if (BN_bn2binpad(b, out.data(), static_cast<int>(len)) < 0) {
        return {};
    }
    return out;
}

const EVP_MD* Md(Digest d) {
    switch (d) {
        case Digest::kMd5:
            return EVP_md5();
        case Digest::kSha1:
            return EVP_sha1();
        case Digest::kSha256:
            return EVP_sha256();
        case Digest::kSha384:
            return EVP_sha384();
        case Digest::kSha512:
            return EVP_sha512();
        // kNone maps to no digest, so run and verify skip setting one and sign the given bytes as
        // they are.
        case Digest::kNone:
            break;
    }
    return nullptr;
}

}  // namespace

struct Key::Impl {
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key;

    // Empty when the key lacks the parameter, such as the private fields of a public-only key, or
    // when the value exceeds len.
    Bytes param(const char* name, std::size_t len) const {
        BIGNUM* b = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), name, &b) != 1) {
            return {};
        }
        // EVP_PKEY_get_bn_param allocated the BIGNUM; taking ownership here frees it after the
        // copy.
        Bn owned(b);
        return FromBn(b, len);
    }

    enum class Op { kEncrypt, kDecrypt, kSign };
    // The order matters: the operation init comes first, then padding, then the optional digest.
    // Any failure returns empty.
    Bytes run(Op op, int padding, const Bytes& in, const EVP_MD* md) const {
        PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        const int init = op == Op::kEncrypt   ? EVP_PKEY_encrypt_init(ctx.get())
                         : op == Op::kDecrypt ? EVP_PKEY_decrypt_init(ctx.get())
                                              : EVP_PKEY_sign_init(ctx.get());
        if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
            (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)) {
            return {};
        }
        // Sized to the modulus length, the largest output any of the three operations can produce.
        Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
        std::size_t len = out.size();
        const int ok =
            op == Op::kEncrypt   ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
            : op == Op::kDecrypt ? EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                                 : EVP_PKEY_sign(ctx.get(), out.data(), &len, in.data(), in.size());
        if (ok != 1) {
            return {};
        }
        // Trims to the length actually written; PKCS#1 decryption returns a message shorter than
        // the modulus.
        out.resize(len);
        return out;
    }
};

Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;

Key Key::Generate(unsigned bits) {
    auto impl = std::make_unique<Impl>();
    // EVP_RSA_gen returns null on failure, which leaves an invalid Key.
    impl->key.reset(EVP_RSA_gen(bits));
    return Key(std::move(impl));
}

Key Key::FromParts(const KeyParts& k) {
    auto impl = std::make_unique<Impl>();
    ParamBld bld(OSSL_PARAM_BLD_new());
    const std::pair<const char*, const Bytes*> fields[] = {
        {OSSL_PKEY_PARAM_RSA_N, &k.n},          {OSSL_PKEY_PARAM_RSA_E, &k.e},
        {OSSL_PKEY_PARAM_RSA_D, &k.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &k.p},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, &k.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &k.dP},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, &k.dQ}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k.qInv},
    };
    // The pushed BIGNUMs are only referenced by the builder, so they must outlive
    // OSSL_PARAM_BLD_to_param.
    std::vector<Bn> keep;
    for (const auto& [name, value] : fields) {
        keep.push_back(ToBn(*value));
        if (OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) != 1) {
            // A failed push gives a Key with no key inside, which valid() reports as false.
            return Key(std::move(impl));
        }
    }
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) == 1) {
        impl->key.reset(key);
    }
    return Key(std::move(impl));
}

bool Key::valid() const {
    return impl_ != nullptr && impl_->key != nullptr;
}

bool Key::check() const {
    PkeyCtx ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
    return EVP_PKEY_check(ctx.get()) == 1;
}

int Key::bits() const {
    return EVP_PKEY_get_bits(impl_->key.get());
}

KeyParts Key::parts() const {
    KeyParts k;
    k.bits = static_cast<unsigned>(bits());
    // For 2048 bits, n and d take 256 bytes and the five CRT values take 128 each. e is fixed at 4
    // bytes, so 65537 reads 00 01 00 01.
    const std::size_t full = k.bits / 8, half = k.bits / 16;
    k.n = impl_->param(OSSL_PKEY_PARAM_RSA_N, full);
    k.e = impl_->param(OSSL_PKEY_PARAM_RSA_E, 4);
    k.d = impl_->param(OSSL_PKEY_PARAM_RSA_D, full);
    k.p = impl_->param(OSSL_PKEY_PARAM_RSA_FACTOR1, half);
    k.q = impl_->param(OSSL_PKEY_PARAM_RSA_FACTOR2, half);
    k.dP = impl_->param(OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
    k.dQ = impl_->param(OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
    k.qInv = impl_->param(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
    return k;
}

Bytes Key::publicRaw(const Bytes& in) const {
    // Without padding, the input has to be exactly the modulus length and numerically below n, or
    // OpenSSL rejects it.
    return impl_->run(Impl::Op::kEncrypt, RSA_NO_PADDING, in, nullptr);
}

Bytes Key::privateRaw(const Bytes& in) const {
    return impl_->run(Impl::Op::kDecrypt, RSA_NO_PADDING, in, nullptr);
}

Bytes Key::encrypt(const Bytes& message) const {
    return impl_->run(Impl::Op::kEncrypt, RSA_PKCS1_PADDING, message, nullptr);
}

Bytes Key::decrypt(const Bytes& cipher) const {
    return impl_->run(Impl::Op::kDecrypt, RSA_PKCS1_PADDING, cipher, nullptr);
}

Bytes Key::sign(const Bytes& digest, Digest md) const {
    // With a digest set, OpenSSL wraps the input in that hash's DigestInfo before padding; the
    // input must be that hash's length.
    return impl_->run(Impl::Op::kSign, RSA_PKCS1_PADDING, digest, Md(md));
}

bool Key::verify(const Bytes& signature, const Bytes& digest, Digest md) const {
    PkeyCtx ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
    if (EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        (md != Digest::kNone && EVP_PKEY_CTX_set_signature_md(ctx.get(), Md(md)) != 1)) {
        return false;
    }
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// Computes base^exp mod mod, with the result left-padded to len bytes.
Bytes ModExp(const Bytes& base, const Bytes& exp, const Bytes& mod, std::size_t len) {
    BnCtx ctx(BN_CTX_new());
    Bn r(BN_new());
    BN_mod_exp(r.get(), ToBn(base).get(), ToBn(exp).get(), ToBn(mod).get(), ctx.get());
    return FromBn(r.get(), len);
}

Bytes ModMul(const Bytes& a, const Bytes& b, const Bytes& m, std::size_t len) {
    BnCtx ctx(BN_CTX_new());
    Bn r(BN_new());
    BN_mod_mul(r.get(), ToBn(a).get(), ToBn(b).get(), ToBn(m).get(), ctx.get());
    return FromBn(r.get(), len);
}

Bytes ModInverse(const Bytes& a, const Bytes& m, std::size_t len) {
    BnCtx ctx(BN_CTX_new());
    // BN_mod_inverse returns null when a and m share a factor, which gives empty Bytes.
    Bn r(BN_mod_inverse(nullptr, ToBn(a).get(), ToBn(m).get(), ctx.get()));
    return r ? FromBn(r.get(), len) : Bytes{};
}

bool IsPrime(const Bytes& bigEndian) {
    BnCtx ctx(BN_CTX_new());
    // BN_check_prime is a probabilistic test with OpenSSL's default number of rounds.
    return BN_check_prime(ToBn(bigEndian).get(), ctx.get(), nullptr) == 1;
}

}  // namespace ref
