#include "pkcs11/session.h"

#include <string.h>

#include <atomic>
#include <cstdio>

#include "keyaccess/keydevice.h"
#include "pkcs11/keyaccess.h"
#include "pkcs11/mechanisms.h"

namespace p11 {
namespace {

// How each attribute of an object is filled; the layouts below are the object kinds.
enum class Field {
    Index,        // 1 byte
    KeyNumber4,   // 4 bytes, each the key number's low byte
    KeyNumber1,   // 1 byte
    Class,        // 8 bytes
    True,         // 1 byte
    False,        // 1 byte
    Id,           // text
    Value,        // bytes
    ValueLen,     // 4 bytes
    Label,        // text
    Sign,         // 1 byte
    KeyType,      // 8 bytes
    ModulusBits,  // 4 bytes
};

struct AttributeRule {
    CK_ATTRIBUTE_TYPE type;
    Field field;
};

constexpr AttributeRule kCertificateLayout[] = {
    {ATTR_INTERNAL_INDEX, Field::Index}, {ATTR_KEY_NUMBER, Field::KeyNumber4},
    {CKA_CLASS, Field::Class},           {CKA_TOKEN, Field::True},
    {CKA_PRIVATE, Field::False},         {CKA_ID, Field::Id},
    {CKA_VALUE, Field::Value},           {CKA_VALUE_LEN, Field::ValueLen},
    {CKA_LABEL, Field::Label},           {CKA_SIGN, Field::Sign},
    {CKA_KEY_TYPE, Field::KeyType},
};

constexpr AttributeRule kKeyLayout[] = {
    {ATTR_INTERNAL_INDEX, Field::Index}, {ATTR_KEY_NUMBER, Field::KeyNumber1},
    {CKA_CLASS, Field::Class},           {CKA_TOKEN, Field::True},
    {CKA_PRIVATE, Field::False},         {CKA_ID, Field::Id},
    {CKA_VALUE, Field::Value},           {CKA_VALUE_LEN, Field::ValueLen},
    {CKA_LABEL, Field::Label},           {CKA_SIGN, Field::Sign},
    {CKA_KEY_TYPE, Field::KeyType},      {CKA_MODULUS_BITS, Field::ModulusBits},
};

ByteArray littleEndian(std::uint64_t value, u32 size) {
    ByteArray out;
    for (u32 i = 0; i < size; ++i) {
        out.append(static_cast<u8>(value >> (8 * i)));
    }
    return out;
}

ByteArray text(const std::string& s) {
    return ByteArray(reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()));
}

ByteArray encode(Field field, u8 index, CK_OBJECT_CLASS objectClass, const KeyEntryData& e) {
    const u8 keyByte = static_cast<u8>(e.keyNo);
    switch (field) {
        case Field::Index:
            return ByteArray(index, 1);
        case Field::KeyNumber4:
            return ByteArray(keyByte, 4);
        case Field::KeyNumber1:
            return ByteArray(keyByte, 1);
        case Field::Class:
            return littleEndian(objectClass, 8);
        case Field::True:
            return ByteArray(u8{1}, 1);
        case Field::False:
            return ByteArray(u8{0}, 1);
        case Field::Id:
            return text(e.id);
        case Field::Value:
            return e.value;
        case Field::ValueLen:
            return littleEndian(e.value.length(), 4);
        case Field::Label:
            return text(e.label);
        case Field::Sign:
            return ByteArray(u8{e.isSign ? u8{1} : u8{0}}, 1);
        case Field::KeyType:
            return littleEndian(e.isSM2 ? kKeyTypeSm2 : CKK_RSA, 8);
        case Field::ModulusBits:
            return littleEndian(static_cast<std::uint64_t>(e.value.length()) * (e.isSM2 ? 4 : 8), 4);
    }
    return ByteArray();
}

bool sameValue(const ByteArray& a, const ByteArray& b) {
    return a.length() == b.length() && (a.length() == 0 || memcmp(a.data(), b.data(), a.length()) == 0);
}

bool isKeyClass(const P11Object& object) {
    const ByteArray* value = findAttribute(object, CKA_CLASS);
    return value != nullptr && (sameValue(*value, littleEndian(CKO_PUBLIC_KEY, 8)) ||
                                sameValue(*value, littleEndian(CKO_PRIVATE_KEY, 8)));
}

void wipe(ByteArray& buffer) {
    if (buffer.length() > 0) {
        explicit_bzero(buffer.data(), buffer.length());
    }
    buffer.clear();
}

}  // namespace

const ByteArray* findAttribute(const P11Object& object, CK_ATTRIBUTE_TYPE type) {
    for (const VOKTP11Attribute& a : object) {
        if (a.type == type) {
            return &a.data;
        }
    }
    return nullptr;
}

VOKTP11Session::VOKTP11Session(VOKTKeyAccess* access) {
    static std::atomic<std::uint64_t> serials{0};
    serial_ = ++serials;
    if (access != nullptr) {
        loadObjects(*access);
    }
}

VOKTP11Session::~VOKTP11Session() {
    reset();
}

Code VOKTP11Session::loadObjects(VOKTKeyAccess& access) {
    int count = 0;
    const Code listed = access.enumContainers(count);
    if (listed != RESULT_OK) {
        return listed;
    }
    objects_.clear();
    for (int i = 0; i < count; ++i) {
        std::string id;
        std::string label;
        int keyNo = 0;
        if (access.getKeyStrings(i, id, label, keyNo) != RESULT_OK) {
            continue;
        }
        KeyEntryData entry;
        entry.id = id + "_" + std::to_string(i);
        entry.label = label + "_" + std::to_string(i);
        entry.keyNo = keyNo;
        bool isSign = false;
        bool isSM2 = false;
        ByteArray publicKey;
        if (access.getKeyInfo(i, &publicKey, isSign, isSM2) == RESULT_OK) {
            entry.isSign = isSign;
            entry.isSM2 = isSM2;
            entry.value = publicKey;
            addKeyOfClass(CKO_PUBLIC_KEY, entry);
            addKeyOfClass(CKO_PRIVATE_KEY, entry);
        }
        ByteArray cert;
        if (access.readCertificate(i, cert) == RESULT_OK) {
            entry.value = cert;
            addCertificate(entry);
        }
    }
    return RESULT_OK;
}

void VOKTP11Session::addObject(CK_OBJECT_CLASS objectClass, const KeyEntryData& entry) {
    const u8 index = static_cast<u8>(objects_.size() + 1);
    P11Object object;
    auto fill = [&](const auto& layout) {
        for (const AttributeRule& rule : layout) {
            object.push_back({rule.type, encode(rule.field, index, objectClass, entry)});
        }
    };
    if (objectClass == CKO_CERTIFICATE) {
        fill(kCertificateLayout);
    } else {
        fill(kKeyLayout);
    }
    objects_.push_back(std::move(object));
}

void VOKTP11Session::addKeyOfClass(CK_OBJECT_CLASS objectClass, const KeyEntryData& entry) {
    addObject(objectClass, entry);
}

void VOKTP11Session::addCertificate(const KeyEntryData& entry) {
    addObject(CKO_CERTIFICATE, entry);
}

const P11Object* VOKTP11Session::objectForHandle(CK_OBJECT_HANDLE handle) const {
    if (handle < OBJECT_HANDLE_BASE || handle - OBJECT_HANDLE_BASE > objects_.size()) {
        return nullptr;
    }
    const CK_OBJECT_HANDLE index = handle - OBJECT_HANDLE_BASE;
    for (const P11Object& object : objects_) {
        const ByteArray* value = findAttribute(object, ATTR_INTERNAL_INDEX);
        if (value != nullptr && value->length() == 1 && value->at(0) == index) {
            return &object;
        }
    }
    return nullptr;
}

bool VOKTP11Session::objectMatchesTemplate(const P11Object& object,
                                           const std::vector<VOKTP11Attribute>& tmpl) const {
    if (tmpl.empty()) {
        return isLogin_ || !isKeyClass(object);
    }
    for (const VOKTP11Attribute& wanted : tmpl) {
        const ByteArray* value = findAttribute(object, wanted.type);
        if (value == nullptr || !sameValue(*value, wanted.data)) {
            return false;
        }
    }
    return true;
}

void VOKTP11Session::findInit(const std::vector<VOKTP11Attribute>& tmpl) {
    findResults_.clear();
    findPosition_ = 0;
    findOpen_ = true;
    if (!isLogin_) {
        for (const VOKTP11Attribute& a : tmpl) {
            if (a.type == CKA_CLASS && (sameValue(a.data, littleEndian(CKO_PUBLIC_KEY, 8)) ||
                                        sameValue(a.data, littleEndian(CKO_PRIVATE_KEY, 8)))) {
                return;
            }
        }
    }
    for (const P11Object& object : objects_) {
        if (objectMatchesTemplate(object, tmpl)) {
            findResults_.push_back(&object);
        }
    }
}

std::vector<CK_OBJECT_HANDLE> VOKTP11Session::findNext(std::size_t max) {
    std::vector<CK_OBJECT_HANDLE> handles;
    while (handles.size() < max && findPosition_ < findResults_.size()) {
        const ByteArray* index = findAttribute(*findResults_[findPosition_++], ATTR_INTERNAL_INDEX);
        handles.push_back(OBJECT_HANDLE_BASE + (index != nullptr && index->length() == 1 ? index->at(0) : 0));
    }
    return handles;
}

void VOKTP11Session::findFinal() {
    findResults_.clear();
    findPosition_ = 0;
    findOpen_ = false;
}

void VOKTP11Session::reset() {
    findFinal();
    for (P11Object& object : objects_) {
        for (VOKTP11Attribute& a : object) {
            a.type = ~CK_ATTRIBUTE_TYPE{0};
        }
    }
    objects_.clear();
    signatureLength = -1;
    hashAlg = -1;
    isSM2 = false;
    digestLength = 0;
    wipe(dataBuffer_);
}

void VOKTP11Session::updateState() {
    sessionState_ = (isLogin_ ? 1 : 0) + (sessionFlag_ & CKF_RW_SESSION);
}

void VOKTP11Session::setLoginAndUpdate(bool login) {
    isLogin_ = login;
    updateState();
}

void VOKTP11Session::setSessionFlagAndUpdate(CK_FLAGS flags) {
    sessionFlag_ = flags;
    updateState();
}

void VOKTP11Session::setDigestAlg(std::int32_t hashCode) {
    hashAlg = hashCode;
    digestLength = digestLengthOf(hashCode);
    wipe(dataBuffer_);
}

void VOKTP11Session::appendData(const std::uint8_t* data, std::size_t length) {
    if (length > 0) {
        dataBuffer_.append(data, static_cast<u32>(length));
    }
}

ByteArray VOKTP11Session::takeData() {
    ByteArray out = dataBuffer_;
    wipe(dataBuffer_);
    return out;
}

std::int32_t VOKTP11Session::currentDigestLength() const {
    return opState == OP_DIGEST ? digestLength : -1;
}

}  // namespace p11
