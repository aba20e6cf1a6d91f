// An X.509 Name (issuer or subject) held as a fixed set of attribute slots. An unchanged name
// is written back exactly as it was read; a changed one is rebuilt from its slots.
#pragma once

#include "foundation/asn1.h"

class DistinguishedName {
  public:
    enum StringType : u32 {
        kPrintableString = 0,  // tag 19
        kBMPString = 1,        // tag 30, held as UTF-8
        kUTF8String = 2,       // tag 12
        kIA5String = 5,        // tag 22
    };

    enum NameEntryType : u32 {
        kCountry = 0,
        kLocality = 1,
        kState = 2,
        kOrganization = 3,
        kOrganizationalUnit = 4,
        kCommonName = 5,
        kEmail = 6,
        kDomainComponent = 7,
    };

    static constexpr u32 kMaxUnits = 10;

    class NameValue {
      public:
        NameValue();

        // The type follows the tag (unknown string tags count as UTF8String and keep their
        // bytes); a BMPString is converted to UTF-8, and when that fails the value is empty,
        // the type BMPString and the result false.
        bool setValue(u32 tag, const ByteArray& bytes);
        static StringType tagToType(StringType& out, u32 tag);
        bool isEmpty() const;
        void print() const;

        StringType type = kUTF8String;
        ByteArray value;
    };

    DistinguishedName();
    DistinguishedName(const DistinguishedName& other);
    DistinguishedName& operator=(const DistinguishedName& other);
    ~DistinguishedName();

    bool setCountry(const ByteArray& value, StringType type);
    bool setLocality(const ByteArray& value, StringType type);
    bool setState(const ByteArray& value, StringType type);
    bool setOrganization(const ByteArray& value, StringType type);
    bool setCommonName(const ByteArray& value, StringType type);
    bool setEmail(const ByteArray& value);  // always IA5String
    bool addOrganizationalUnit(const ByteArray& value, StringType type);
    bool addDomainComponent(const ByteArray& value, StringType type);

    ByteArray country() const;
    ByteArray locality() const;
    ByteArray state() const;
    ByteArray organization() const;
    ByteArray commonName() const;
    ByteArray email() const;
    u8 organizationalUnitCount() const;
    u8 domainComponentCount() const;
    ByteArray organizationalUnit(u32 i) const;
    ByteArray domainComponent(u32 i) const;

    // Reads a Name SEQUENCE into emptied slots. Only single-valued RDNs are accepted;
    // attribute types outside the known set are skipped.
    bool parse(const DerElement& name);
    bool parseRdn(const DerElement& rdn);
    ByteArray make() const;
    // One RDN: SET { SEQUENCE { OBJECT IDENTIFIER, string } }; false (and `out` empty) for an
    // empty value or a type that has no string tag.
    static bool makeAttribute(NameEntryType type, const NameValue& nv, ByteArray& out);
    static void makeAttributeType(NameEntryType type, DerElement& out);
    void print() const;

  private:
    void clearSlots();

    NameValue country_;
    NameValue locality_;
    NameValue state_;
    NameValue organization_;
    NameValue organizationalUnits_[kMaxUnits];
    NameValue commonName_;
    NameValue email_;
    NameValue domainComponents_[kMaxUnits];
    u8 ouCount_ = 0;
    u8 dcCount_ = 0;
    DerElement encoded_;
    u8 modified_ = 0;
};
