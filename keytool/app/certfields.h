// What the certificate window shows of an RSA certificate, as a system certificate panel does: the
// subject's and issuer's names, version, serial number, signature algorithm, validity in local time
// with its zone, the public key with its size, the signature, each extension (decoded where the
// window knows it, else its bytes) and the SHA-256 and SHA-1 fingerprints. Read with the
// certificate classes; every text comes from the string table.
#pragma once

#include <QString>
#include <vector>

#include "foundation/bytearray.h"

struct CertificateField {
    QString name;
    QString value;
    bool heading = false;  // the first row of a section
};

// Empty when the certificate (its extensions included) cannot be decoded.
std::vector<CertificateField> certificateFields(const ByteArray& der);
