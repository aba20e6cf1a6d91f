// The X.509 view of a key's certificate: algorithm identifiers, the subject public-key info and
// the certificate reader. The reader decodes only; it verifies no signature, and it hands out the
// extensions as they stand (OID, critical flag, value) without reading their values. Every decoding
// failure is a false result.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/asn1.h"
#include "foundation/datetime.h"
#include "foundation/x509name.h"

enum AlgorithmType : u32 {
    kRsaEncryption = 0,
    kSha1WithRsaEncryption = 1,
    kMd2WithRsaEncryption = 2,
    kMd4WithRsaEncryption = 3,
    kMd5WithRsaEncryption = 4,
    kSm2 = 5,
};

class AlgorithmIdentifier {
  public:
    AlgorithmIdentifier();
    ~AlgorithmIdentifier();

    void setAlgorithmOID(const ByteArray& oid);
    ByteArray algorithmOID() const;
    // The parameters' complete TLV; empty when they were left out.
    ByteArray parameters() const;
    // False for a type outside the table; the parameters are never touched.
    bool setAlgorithm(AlgorithmType type);
    static ByteArray algorithmTypeOID(AlgorithmType type);

    // SEQUENCE { oid, parameters } or SEQUENCE { oid }; absent parameters are held as empty.
    bool parse(const DerElement& algorithmIdentifier);
    ByteArray make() const;
    void print() const;

  private:
    ByteArray oid_;         // content bytes of the OBJECT IDENTIFIER
    ByteArray parameters_;  // complete TLV, NULL (05 00) by default
};

class SubjectPublicKeyInfo {
  public:
    SubjectPublicKeyInfo();
    ~SubjectPublicKeyInfo();

    void setAlgorithm(const AlgorithmIdentifier& algorithm);
    AlgorithmIdentifier algorithm() const;
    // PKCS#1 RSAPublicKey of the modulus (big-endian) and the exponent 65537.
    void setRsaPublicKey(const ByteArray& modulus);
    void setPublicKey(const DerBitString& key);
    DerBitString publicKey() const;
    // The RSAPublicKey in the key's BIT STRING: the content bytes of its modulus and exponent
    // INTEGERs, a leading sign octet left out. False when the key is not one.
    bool rsaPublicKey(ByteArray& modulus, ByteArray& exponent) const;

    // A failure at the BIT STRING keeps the algorithm read before it.
    bool parse(const DerElement& spki);
    ByteArray make() const;
    void print() const;

  private:
    AlgorithmIdentifier algorithm_;
    DerBitString subjectPublicKey_;
};

// One extension of a version 3 certificate.
struct CertificateExtension {
    ByteArray oid;  // content bytes of its OBJECT IDENTIFIER
    bool critical = false;
    ByteArray value;  // content of its OCTET STRING: the extension's own DER
};

class ErrorBase {
  public:
    ErrorBase(const ErrorBase&) = default;
    ErrorBase& operator=(const ErrorBase&) = default;
    virtual ~ErrorBase();

    virtual void setError(long code);
    virtual void setError(std::int64_t code, const char* text, std::int64_t length);
    virtual const char* getErrorText() const = 0;

    std::int64_t getErrorCode() const;
    ErrorBase& operator=(long code);

  protected:
    ErrorBase();

  private:
    std::int64_t code_ = 0;
    char detail_[268] = {};
};

class ErrorDetail : public ErrorBase {
  public:
    ErrorDetail();
    ~ErrorDetail() override;

    using ErrorBase::operator=;
    void setError(long code) override;
    void setError(std::int64_t code, const char* text, std::int64_t length) override;
    // Never null: an empty text gives "".
    const char* getErrorText() const override;
    bool errorMessage(u32 code, ByteArray& text);

  private:
    ByteArray errorData_;
    ByteArray errorText_;
};

// The to-be-signed part; a plain record that the certificate fills.
class TbsCertificate {
  public:
    TbsCertificate();
    ~TbsCertificate();

    // A certificate without the version field is a version 1 certificate.
    bool parse(const DerElement& tbs);
    bool parseVersion(const DerElement& version);
    void print() const;

    u32 version = 0;
    DerInteger serialNumber;
    AlgorithmIdentifier signature;
    DistinguishedName issuer;
    Validity validity;
    DistinguishedName subject;
    SubjectPublicKeyInfo subjectPublicKeyInfo;
    DerElement element;
    ErrorDetail error;
};

class Certificate {
  public:
    Certificate();
    ~Certificate();

    bool load(const ByteArray& bytes);
    bool load(const u8* bytes, u32 length);
    bool loadFile(const char* path);
    // Decodes the bytes of the last load into freshly reset parts.
    bool parse();

    // Encoded length of the certificate itself; bytes after it in the input are ignored.
    u32 length() const;
    // The certificate's own DER: the first length() bytes of the input.
    ByteArray encoded() const;
    u32 version() const;
    // Content bytes of the serial number INTEGER, a leading 00 octet included.
    ByteArray serialNumber() const;
    DerInteger serialElement() const;
    DistinguishedName issuer() const;
    DistinguishedName subject() const;
    Validity validity() const;
    SubjectPublicKeyInfo subjectPublicKeyInfo() const;
    AlgorithmIdentifier signatureAlgorithm() const;
    // Content of the signature BIT STRING, its first byte the unused-bits octet.
    ByteArray signatureValue() const;
    // The extensions, in order; none for a certificate without them. False when the extensions
    // field is there but is not a SEQUENCE of extensions.
    bool extensions(std::vector<CertificateExtension>& out) const;
    const char* errorText() const;
    void print() const;

  private:
    ByteArray der_;
    u32 encodedLength_ = 0;
    TbsCertificate tbs_;
    AlgorithmIdentifier signatureAlgorithm_;
    DerBitString signatureValue_;
    ErrorDetail error_;
};
