// The mechanism table the module reports, and the two mappings its operations accept.
#pragma once

#include <optional>
#include <span>

#include "pkcs11/cryptoki.h"

namespace p11 {

struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
};

// Reported whole, in this order.
std::span<const MechanismRow> supportedMechanisms();
const MechanismRow* findMechanism(CK_MECHANISM_TYPE type);

// Hash code of a signing mechanism; nothing for a mechanism C_SignInit refuses.
std::optional<std::int32_t> signingHashCode(CK_MECHANISM_TYPE type);
// The key type a signing mechanism needs (CKK_RSA or the SM2 key type).
CK_KEY_TYPE signingKeyType(CK_MECHANISM_TYPE type);
// Hash code of a digest mechanism; nothing for one C_DigestInit refuses.
std::optional<std::int32_t> digestHashCode(CK_MECHANISM_TYPE type);
// Output length of a digest by hash code; all ones when it has none.
std::int32_t digestLengthOf(std::int32_t hashCode);

}  // namespace p11
