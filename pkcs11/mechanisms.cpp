#include "pkcs11/mechanisms.h"

#include <array>

#include "keyaccess/keydevice.h"

namespace p11 {
namespace {

// Every row stays, but its flags claim only what the module does: it signs on the key with the two
// mechanisms C_SignInit accepts and digests on the host; it neither verifies, enciphers, wraps nor
// generates keys.
constexpr CK_FLAGS kNone = 0;

constexpr std::array<MechanismRow, 19> kMechanisms = {{
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, kNone}},
    {CKM_RSA_PKCS, {1024, 2048, kNone}},
    {CKM_MD5_RSA_PKCS, {1024, 2048, kNone}},
    {CKM_SHA1_RSA_PKCS, {1024, 2048, kNone}},
    {CKM_SHA256_RSA_PKCS, {128, 0xFFFFFFFFUL, CKF_SIGN}},
    {CKM_SHA384_RSA_PKCS, {128, 0xFFFFFFFFUL, kNone}},
    {CKM_SHA512_RSA_PKCS, {128, 0xFFFFFFFFUL, kNone}},
    {CKM_VENDOR_SM2_SM3, {32, 32, CKF_SIGN}},
    {CKM_DES_KEY_GEN, {8, 8, kNone}},
    {CKM_DES_ECB, {8, 8, kNone}},
    {CKM_DES_CBC, {8, 8, kNone}},
    {CKM_DES_CBC_PAD, {8, 8, kNone}},
    {CKM_DES3_KEY_GEN, {24, 24, kNone}},
    {CKM_DES3_ECB, {24, 24, kNone}},
    {CKM_DES3_CBC, {24, 24, kNone}},
    {CKM_DES3_CBC_PAD, {24, 24, kNone}},
    {CKM_MD5, {0, 0, CKF_DIGEST}},
    {CKM_SHA_1, {0, 0, CKF_DIGEST}},
    {CKM_VENDOR_SM3, {0, 0, CKF_DIGEST}},
}};

struct HashMapping {
    CK_MECHANISM_TYPE type;
    std::int32_t hashCode;
};

// SHA-1 with RSA is listed but not signed: the signing flow takes SHA-256 and SM3 only, so a host
// is told at C_SignInit rather than after the user has typed the PIN.
constexpr HashMapping kSigning[] = {
    {CKM_SHA256_RSA_PKCS, kHashSha256},
    {CKM_VENDOR_SM2_SM3, kHashSm3},
};

constexpr HashMapping kDigesting[] = {
    {CKM_MD5, kHashMd5},
    {CKM_SHA_1, kHashSha1},
    {CKM_SHA256, kHashSha256},
    {CKM_VENDOR_SM3, kHashSm3},
};

template <std::size_t N>
std::optional<std::int32_t> lookUp(const HashMapping (&table)[N], CK_MECHANISM_TYPE type) {
    for (const HashMapping& row : table) {
        if (row.type == type) {
            return row.hashCode;
        }
    }
    return std::nullopt;
}

}  // namespace

std::span<const MechanismRow> supportedMechanisms() {
    return kMechanisms;
}

const MechanismRow* findMechanism(CK_MECHANISM_TYPE type) {
    for (const MechanismRow& row : kMechanisms) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

std::optional<std::int32_t> signingHashCode(CK_MECHANISM_TYPE type) {
    return lookUp(kSigning, type);
}

CK_KEY_TYPE signingKeyType(CK_MECHANISM_TYPE type) {
    return type == CKM_VENDOR_SM2_SM3 ? kKeyTypeSm2 : CKK_RSA;
}

std::optional<std::int32_t> digestHashCode(CK_MECHANISM_TYPE type) {
    return lookUp(kDigesting, type);
}

std::int32_t digestLengthOf(std::int32_t hashCode) {
    switch (hashCode) {
        case 0x101:
            return 20;
        case 0x102:
            return 16;
        case 0x103:
        case 0x105:
            return 32;
        case 0x106:
            return 48;
        case 0x107:
            return 64;
        default:
            return -1;
    }
}

}  // namespace p11
