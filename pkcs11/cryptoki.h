// The Cryptoki types of the module (v2.20 layout, the platform's usual packing) and the vendor
// values it adds.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace p11 {

inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_SM2_SM3 = 0x80000002UL;  // SM2 signature with SM3
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_SM3 = 0x80000003UL;      // SM3 digest

inline constexpr CK_KEY_TYPE kKeyTypeSm2 = 3;  // CKA_KEY_TYPE of the SM2 objects

// Private attribute types of the objects.
inline constexpr CK_ATTRIBUTE_TYPE ATTR_INTERNAL_INDEX = 0x0FFFFFFEUL;
inline constexpr CK_ATTRIBUTE_TYPE ATTR_KEY_NUMBER = 0x0FFFFFFFUL;

inline constexpr CK_SESSION_HANDLE SESSION_HANDLE = 0x1000001UL;
inline constexpr CK_OBJECT_HANDLE OBJECT_HANDLE_BASE = 0x8000000UL;
inline constexpr CK_SLOT_ID kBoundSlotId = 1;

// Result codes of the module's own objects (the key-access codes pass through beside them).
using Code = std::int32_t;
inline constexpr Code RESULT_SESSION_EXISTS = 0x7102;
inline constexpr Code RESULT_NO_SUCH_SESSION = 0x8001;
// The key is busy: this process's signing flow holds it, or a holder that waits for its user (or one
// that kept it past the bound for work); try later.
inline constexpr Code RESULT_KEY_IN_USE = 0x7103;

// The longest data the key path carries (the most a ByteArray holds); longer data is refused,
// never cut.
inline constexpr CK_ULONG kMaxDataLength = 0xFFFFFFFEUL;

// Copies `text` into a Cryptoki character field: blank-padded, cut at the field's size, no zero byte.
void padField(CK_UTF8CHAR* field, std::size_t size, const std::string& text);
template <std::size_t N>
void padField(CK_UTF8CHAR (&field)[N], const std::string& text) {
    padField(field, N, text);
}

}  // namespace p11
