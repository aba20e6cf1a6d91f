// The one session: the key's objects (loaded once, when the session opens), the login mark, and the
// state of the one running operation (a search, a signing or a digest).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/bytearray.h"
#include "pkcs11/cryptoki.h"

namespace p11 {

class VOKTKeyAccess;

struct VOKTP11Attribute {
    CK_ATTRIBUTE_TYPE type = 0;
    ByteArray data;
};

using P11Object = std::vector<VOKTP11Attribute>;

// Operation bits of opState.
inline constexpr std::int32_t OP_FIND = 1;
inline constexpr std::int32_t OP_SIGN = 8;
inline constexpr std::int32_t OP_DIGEST = 32;

// What one key entry contributes to its objects.
struct KeyEntryData {
    std::string id;
    std::string label;
    ByteArray value;  // the public key, or the DER certificate
    bool isSign = false;
    bool isSM2 = false;
    int keyNo = 0;
    // From the entry's certificate, DER as the certificate holds them; empty when it has none.
    ByteArray subject;
    ByteArray issuer;
    ByteArray serialNumber;
    // The RSA public exponent, big-endian, when the certificate carries the key's own modulus.
    ByteArray publicExponent;
};

// Fills the certificate's facts of `entry` from its DER; false (nothing filled) when it does not
// parse. `publicKey` is the entry's key as the key gave it: the exponent is taken only for it.
bool readCertificateFacts(const ByteArray& der, const ByteArray& publicKey, KeyEntryData& entry);

// A CK_ULONG attribute value as hosts read it: the platform's own CK_ULONG.
ByteArray ulongValue(CK_ULONG value);

// Whether the attribute is a part of a private key that never leaves the key (hosts are told it is
// sensitive).
bool isSensitiveAttribute(const P11Object& object, CK_ATTRIBUTE_TYPE type);

// The value of an attribute of an object, or null when the object has none.
const ByteArray* findAttribute(const P11Object& object, CK_ATTRIBUTE_TYPE type);

class VOKTP11Session {
  public:
    // Loads the objects through the key-access object (a null one, or a failure, leaves none).
    explicit VOKTP11Session(VOKTKeyAccess* access);
    ~VOKTP11Session();
    VOKTP11Session(const VOKTP11Session&) = delete;
    VOKTP11Session& operator=(const VOKTP11Session&) = delete;

    Code loadObjects(VOKTKeyAccess& access);
    void addKeyOfClass(CK_OBJECT_CLASS objectClass, const KeyEntryData& entry);
    void addCertificate(const KeyEntryData& entry);

    std::size_t objectCount() const { return objects_.size(); }
    const P11Object* objectForHandle(CK_OBJECT_HANDLE handle) const;
    bool objectMatchesTemplate(const P11Object& object, const std::vector<VOKTP11Attribute>& tmpl) const;
    void findInit(const std::vector<VOKTP11Attribute>& tmpl);
    // Opens a search that finds nothing (a template that no object can match).
    void findNone();
    // Up to `max` handles of the open search, after those handed out before.
    std::vector<CK_OBJECT_HANDLE> findNext(std::size_t max);
    std::size_t findRemaining() const { return findResults_.size() - findPosition_; }
    void findFinal();
    void reset();

    void setLoginAndUpdate(bool login);
    void setSessionFlagAndUpdate(CK_FLAGS flags);

    // Digest and data-buffer helpers.
    void setDigestAlg(std::int32_t hashCode);
    // False, with nothing appended, when the gathered data would outgrow kMaxDataLength.
    bool appendData(const std::uint8_t* data, std::size_t length);
    ByteArray takeData();
    std::int32_t currentDigestLength() const;

    CK_SESSION_HANDLE sessionHandle() const { return SESSION_HANDLE; }
    CK_STATE sessionState() const { return sessionState_; }
    CK_FLAGS sessionFlag() const { return sessionFlag_; }
    CK_SLOT_ID slotID() const { return slotID_; }
    void setSlotID(CK_SLOT_ID id) { slotID_ = id; }
    bool isLogin() const { return isLogin_; }
    // Unique among the sessions of the process, so a call that let go of the module lock can tell
    // a new session from the one it started on.
    std::uint64_t serial() const { return serial_; }

    std::int32_t opState = 0;
    std::int32_t hashAlg = 0;
    std::int32_t digestLength = 0;
    std::int32_t signatureLength = 0;
    std::int32_t keyNo = 0;
    bool isSM2 = false;
    // Set while a signing flow runs outside the module lock, so that nothing else starts on it.
    bool flowRunning = false;

  private:
    void updateState();
    void addObject(CK_OBJECT_CLASS objectClass, const KeyEntryData& entry);

    std::vector<P11Object> objects_;  // in loading order
    std::vector<const P11Object*> findResults_;
    std::size_t findPosition_ = 0;
    bool findOpen_ = false;
    ByteArray dataBuffer_;
    bool isLogin_ = false;
    CK_STATE sessionState_ = 0;
    CK_FLAGS sessionFlag_ = 0;
    CK_SLOT_ID slotID_ = 0;
    std::uint64_t serial_;
};

}  // namespace p11
