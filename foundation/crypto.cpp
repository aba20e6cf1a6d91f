/*
 * Wraps mbedtls triple DES, MD5 and the SHA digests, the local SM3 and SM4 routines, and random
 * byte generation behind the ByteArray and FixedBuffer types. Each function checks its inputs,
 * works in scratch memory that is zeroed on the way out (SecretBytes on the heap, WipedArray on
 * the stack), and only then clears and fills `out`. As a result, a refused input leaves `out` as
 * it was, except in Random_Generate, which clears it first. Cipher and digest contexts live only
 * for one call. Random_Generate combines Random_Fill's system bytes with the DRBG's bytes by XOR.
 */
#include "foundation/crypto.h"

#include <mbedtls/des.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <string.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/random.h"
#include "foundation/sm3.h"
#include "foundation/sm4.h"

namespace {

// Scratch bytes that are wiped before they go back to the heap.
class SecretBytes {
  public:
    explicit SecretBytes(std::size_t n) : bytes_(n) {}
    // explicit_bzero is used because a plain memset of memory about to be freed may be dropped by
    // the compiler. The empty check keeps a possibly null data() pointer away from it.
    ~SecretBytes() {
        if (!bytes_.empty()) {
            explicit_bzero(bytes_.data(), bytes_.size());
        }
    }
    // Copying is deleted so that each buffer is wiped exactly once and no unwiped duplicate
    // exists.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    u8* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

  private:
    std::vector<u8> bytes_;
};

// Stack copies of keys and digests, wiped on every path out.
template <std::size_t N>
struct WipedArray {
    u8 bytes[N] = {};
    ~WipedArray() { explicit_bzero(bytes, N); }
};

bool isEncrypt(CipherMode mode) {
    return mode == CIPHER_ECB_ENCRYPT || mode == CIPHER_CBC_ENCRYPT;
}

bool isCbc(CipherMode mode) {
    return mode == CIPHER_CBC_ENCRYPT || mode == CIPHER_CBC_DECRYPT;
}

bool isKnownMode(CipherMode mode) {
    // This relies on the four enum values being 1 to 4 without gaps. Any other int cast to
    // CipherMode, such as 0 or 5, is refused.
    return mode >= CIPHER_ECB_ENCRYPT && mode <= CIPHER_CBC_DECRYPT;
}

struct Des3Context {
    mbedtls_des3_context ctx;
    Des3Context() { mbedtls_des3_init(&ctx); }
    ~Des3Context() { mbedtls_des3_free(&ctx); }  // zeroes the schedules
    // Not copyable, so mbedtls_des3_free runs once per initialised context.
    Des3Context(const Des3Context&) = delete;
    Des3Context& operator=(const Des3Context&) = delete;
};

// Digest into a FixedBuffer: computed first, then written only when it fits.
template <std::size_t N, typename Digest>
int digestInto(FixedBuffer& out, const ByteArray& data, Digest digest) {
    if (data.isEmpty()) {
        return -1;
    }
    WipedArray<N> result;
    // The digest callback returns nonzero on failure. That gives -1 and leaves `out` untouched.
    if (digest(data.data(), data.length(), result.bytes) != 0) {
        return -1;
    }
    // Capacity is checked only after hashing. On the -2 path the digest has already been computed
    // and is then wiped unused.
    if (out.capacity() < N) {
        return -2;
    }
    out.clear();
    out.append(result.bytes, N);
    return 0;
}

}  // namespace

int Crypt_Des3(ByteArray& out,
               CipherMode mode,
               const ByteArray& data,
               u32 size,
               const ByteArray& key,
               const ByteArray& iv) {
    // Example: size 20 fails (20 % 8 = 4). Size 16 with 24 bytes of data processes only the first
    // 16. Size 0 passes, and `out` ends up empty with result 0.
    if (size % 8 != 0 || size > data.length() || (key.length() != 16 && key.length() != 24) ||
        !isKnownMode(mode) || (isCbc(mode) && iv.length() != 8)) {
        return -1;
    }
    Des3Context des;
    // A 16-byte key goes to set2key (K1 K2 K1) and a 24-byte key goes to set3key. The encrypt or
    // decrypt schedule is chosen here, so the mode fixes the direction.
    const bool twoKey = key.length() == 16;
    const bool encrypt = isEncrypt(mode);
    int rc;
    if (twoKey) {
        rc = encrypt ? mbedtls_des3_set2key_enc(&des.ctx, key.data())
                     : mbedtls_des3_set2key_dec(&des.ctx, key.data());
    } else {
        rc = encrypt ? mbedtls_des3_set3key_enc(&des.ctx, key.data())
                     : mbedtls_des3_set3key_dec(&des.ctx, key.data());
    }
    if (rc != 0) {
        return -1;
    }
    SecretBytes result(size);
    if (isCbc(mode)) {
        // mbedtls_des3_crypt_cbc overwrites the IV buffer with the last cipher block. The copy
        // keeps the caller's iv intact, and the copy is wiped afterwards.
        WipedArray<8> chain;
        std::memcpy(chain.bytes, iv.data(), 8);
        rc = mbedtls_des3_crypt_cbc(&des.ctx, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, size,
                                    chain.bytes, data.data(), result.data());
    } else {
        // Each 8-byte block is processed separately, and the loop stops at the first nonzero
        // return.
        for (u32 i = 0; i < size && rc == 0; i += 8) {
            rc = mbedtls_des3_crypt_ecb(&des.ctx, data.data() + i, result.data() + i);
        }
    }
    if (rc != 0) {
        return -1;
    }
    out.clear();
    // If the append fails, `out` is left empty rather than holding partial output.
    if (size > 0 && !out.append(result.data(), size)) {
        out.clear();
        return -1;
    }
    return 0;
}

int Crypt_Sm4(FixedBuffer& out,
              CipherMode mode,
              const ByteArray& data,
              const ByteArray& key,
              const ByteArray& iv) {
    const u32 n = data.length();
    // Capacity is checked before any work, which is why the later append is not checked.
    if (n % kSm4BlockSize != 0 || key.length() != 16 || !isKnownMode(mode) ||
        (isCbc(mode) && iv.length() != kSm4BlockSize) || out.capacity() < n) {
        return -1;
    }
    SM4_CTX ctx;
    if (isEncrypt(mode)) {
        SM4_SetKeyEnc(&ctx, key.data());
    } else {
        SM4_SetKeyDec(&ctx, key.data());
    }
    SecretBytes result(n);
    if (isCbc(mode)) {
        WipedArray<16> chain;
        std::memcpy(chain.bytes, iv.data(), 16);
        SM4_CryptCbc(&ctx, mode == CIPHER_CBC_ENCRYPT ? 1 : 0, int(n), chain.bytes, data.data(),
                     result.data());
    } else {
        SM4_CryptEcb(&ctx, 1, int(n), data.data(), result.data());
    }
    // The key schedule in `ctx` is on the stack and has no destructor, so it is wiped by hand.
    explicit_bzero(&ctx, sizeof ctx);
    out.clear();
    if (n > 0) {
        out.append(result.data(), n);
    }
    return 0;
}

// Unlike digestInto, empty data is accepted when count is 0. The update step is then skipped and
// the result is the MD5 of zero bytes.
int Hash_Md5(ByteArray& out, const ByteArray& data, u32 count) {
    if (data.length() < count) {
        return -1;
    }
    WipedArray<kMd5Size> digest;
    mbedtls_md5_context ctx;
    mbedtls_md5_init(&ctx);
    int rc = mbedtls_md5_starts_ret(&ctx);
    if (rc == 0 && count > 0) {
        rc = mbedtls_md5_update_ret(&ctx, data.data(), count);
    }
    if (rc == 0) {
        rc = mbedtls_md5_finish_ret(&ctx, digest.bytes);
    }
    // The context is freed on every path before rc decides the result.
    mbedtls_md5_free(&ctx);
    if (rc != 0) {
        return -1;
    }
    out.clear();
    out.append(digest.bytes, kMd5Size);
    return 0;
}

int Hash_Sha1(FixedBuffer& out, const ByteArray& data) {
    return digestInto<kSha1Size>(out, data, [](const u8* p, u32 n, u8* d) {
        mbedtls_sha1_context ctx;
        mbedtls_sha1_init(&ctx);
        int rc = mbedtls_sha1_starts_ret(&ctx);
        // Each step runs only if the previous one returned 0, so the first error code is the one
        // returned.
        rc = rc == 0 ? mbedtls_sha1_update_ret(&ctx, p, n) : rc;
        rc = rc == 0 ? mbedtls_sha1_finish_ret(&ctx, d) : rc;
        mbedtls_sha1_free(&ctx);
        return rc;
    });
}

namespace {

int sha256(const u8* p, u32 n, u8* d) {
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    // The second argument 0 selects SHA-256 rather than SHA-224.
    int rc = mbedtls_sha256_starts_ret(&ctx, 0);
    rc = rc == 0 ? mbedtls_sha256_update_ret(&ctx, p, n) : rc;
    rc = rc == 0 ? mbedtls_sha256_finish_ret(&ctx, d) : rc;
    mbedtls_sha256_free(&ctx);
    return rc;
}

// is384 = 1 runs SHA-384 (48-byte output). 0 runs SHA-512 (64 bytes).
int sha512(const u8* p, u32 n, u8* d, int is384) {
    mbedtls_sha512_context ctx;
    mbedtls_sha512_init(&ctx);
    int rc = mbedtls_sha512_starts_ret(&ctx, is384);
    rc = rc == 0 ? mbedtls_sha512_update_ret(&ctx, p, n) : rc;
    rc = rc == 0 ? mbedtls_sha512_finish_ret(&ctx, d) : rc;
    mbedtls_sha512_free(&ctx);
    return rc;
}

}  // namespace

int Hash_Sha256(FixedBuffer& out, const ByteArray& data) {
    return digestInto<kSha256Size>(out, data, sha256);
}

int Hash_Sha384(FixedBuffer& out, const ByteArray& data) {
    return digestInto<kSha384Size>(out, data, [](const u8* p, u32 n, u8* d) { return sha512(p, n, d, 1); });
}

int Hash_Sha512(FixedBuffer& out, const ByteArray& data) {
    return digestInto<kSha512Size>(out, data, [](const u8* p, u32 n, u8* d) { return sha512(p, n, d, 0); });
}

int Hash_Sm3(FixedBuffer& out, const ByteArray& data) {
    return digestInto<kSm3Size>(out, data, [](const u8* p, u32 n, u8* d) {
        SM3_CTX ctx;
        SM3_Init(&ctx);
        // These SM3 calls return nothing, so this callback always reports success.
        SM3_Update(&ctx, p, n);
        SM3_Final(d, &ctx);
        explicit_bzero(&ctx, sizeof ctx);
        return 0;
    });
}

void Random_Fill(u8* buffer, int count) {
    // A null buffer or a count of 0 or less leaves everything untouched.
    if (buffer == nullptr || count <= 0) {
        return;
    }
    // Uniform bytes with every 255 drawn again are uniform over 0 to 254, as arc4random_uniform(255)
    // gives them; the block takes one system call, and each 255 one more.
    randomsource::systemBytes(buffer, std::size_t(count));
    for (int i = 0; i < count; ++i) {
        while (buffer[i] == 255) {
            randomsource::systemBytes(buffer + i, 1);
        }
    }
}

int Random_Generate(int count, FixedBuffer& out) {
    if (count < 1) {
        return -1;
    }
    const auto n = static_cast<std::size_t>(count);
    // Nothing earlier in out may pass for fresh random bytes once the call has started.
    out.clear();
    // Both arrays hold kDrbgMaxRequest bytes, so this bound also keeps every write below within
    // them.
    if (out.capacity() < n || n > randomsource::kDrbgMaxRequest) {
        return -1;
    }
    WipedArray<randomsource::kDrbgMaxRequest> a;
    WipedArray<randomsource::kDrbgMaxRequest> b;
    // Random_Fill never yields 255. XOR with the DRBG byte restores the full 0 to 255 range, e.g.
    // 0x12 ^ 0xFF = 0xED.
    Random_Fill(a.bytes, count);
    if (!randomsource::drbgBytes(b.bytes, n)) {
        return -1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        a.bytes[i] ^= b.bytes[i];
    }
    // If the append fails, `out` is left empty, matching the earlier clear.
    if (!out.append(a.bytes, u32(n))) {
        out.clear();
        return -1;
    }
    return 0;
}
