// Feeds arbitrary bytes to the certificate reader and, through it, to every DER reader below it.
#include <cstddef>
#include <cstdint>

#include "foundation/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0xFFFFu) {
        return 0;
    }
    const u32 n = static_cast<u32>(size);

    Certificate cert;
    if (cert.load(data, n)) {
        // Touch every decoded part, as the application does after a successful load.
        (void)cert.subject().commonName();
        (void)cert.issuer().make();
        (void)cert.subject().make();
        (void)cert.validity().notAfter().toPackedDate().data();
        (void)cert.subjectPublicKeyInfo().make();
        (void)cert.signatureAlgorithm().make();
        (void)cert.signatureValue();
        (void)cert.serialNumber();
    }

    // The lower readers on the raw bytes too, so that inputs that are not certificates still
    // reach them.
    DerElement element;
    if (DerElement::dump(data, n, element)) {
        DistinguishedName name;
        if (name.parse(element)) {
            name.setCountry(ByteArray(), DistinguishedName::kPrintableString);
            (void)name.make();
        }
        Validity validity;
        (void)validity.parse(element);
        SubjectPublicKeyInfo spki;
        if (spki.parse(element)) {
            (void)spki.make();
        }
        DerElementList list;
        (void)list.parse(element.getValue());
    }
    return 0;
}
