// Files, device information, containers and the error words, through the channel and the framing.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "tests/keysim/key_host.h"

namespace keysim::testing {
namespace {

// Sends SELECT with P1 and P2 zero and the two-byte file id high byte first, through the secure
// channel.
Bytes select(Host& host, std::uint16_t fid) {
    return host.send(
        {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)});
}

// Sends READ BINARY with the offset split over P1 (high) and P2 (low) and the length as Le. The
// length is cut to 8 bits, so callers stay at 255 bytes or fewer.
Bytes read(Host& host, int offset, int length) {
    return host.send({0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                      static_cast<std::uint8_t>(length)});
}

// Reads like the host: blocks of 240 bytes.
Bytes readAll(Host& host, int offset, int length) {
    Bytes out;
    // Reads in chunks of at most 240 bytes. For example, a length of 798 becomes reads of 240,
    // 240, 240 and 78, and every chunk must answer 9000.
    for (int at = 0; at < length; at += 240) {
        const Bytes r = read(host, offset + at, std::min(240, length - at));
        EXPECT_EQ(swOf(r), 0x9000);
        const Bytes d = dataOf(r);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// Takes bytes up to the first NUL, or all of them if there is none.
std::string text(const Bytes& b) {
    return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
}

// The 42 data bytes hold four fixed leading bytes and the 16-character serial at bytes 9 to 24.
// With mustChangePin set, the last byte reads 1. P2 other than 0 is refused with 6A86.
TEST(KeyCommands, DeviceInformationLayout) {
    KeyProfile p;
    p.serialNumber = "SN12345678901234";
    p.mustChangePin = true;
    OpenKey k(p);
    const Bytes d = dataOf(k.host.send({0x80, 0x30, 0x00, 0x00, 0x00}));
    ASSERT_EQ(d.size(), 42u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0x03, 0x92, 0x01, 0x16}));
    EXPECT_EQ(std::string(d.begin() + 9, d.begin() + 25), "SN12345678901234");
    EXPECT_EQ(d[41], 0x01);
    EXPECT_EQ(swOf(k.host.send({0x80, 0x30, 0x00, 0x01, 0x00})), 0x6A86);
}

// File 5032 holds the label at offset 127. From offset 256 it holds eight 132-byte records, each
// with an in-use flag, a sign key number, an exchange key number and a NUL-terminated name from
// byte 3. For example, record 2 starts at 256 + 264 = 520, and record 7 is unused.
TEST(KeyCommands, KeyFileP2HoldsLabelAndContainerRecords) {
    OpenKey k;
    ASSERT_EQ(swOf(select(k.host, 0x5032)), 0x9000);
    EXPECT_EQ(text(dataOf(read(k.host, 127, 32))), "VOKT UKEY");

    struct Record {
        int index;
        std::uint8_t inUse, sign, exchange;
        const char* name;
    };
    const Record records[] = {
        {0, 1, 1, 0, "SIGN_RSA2048"},
        {1, 1, 2, 3, "DUAL_RSA1024"},
        {2, 1, 4, 0, "SIGN_SM2"},
        {7, 0, 0, 0, ""},
    };
    for (const Record& r : records) {
        const Bytes rec = dataOf(read(k.host, 256 + 132 * r.index, 132));
        ASSERT_EQ(rec.size(), 132u);
        EXPECT_EQ(rec[0], r.inUse) << r.index;
        EXPECT_EQ(rec[1], r.sign) << r.index;
        EXPECT_EQ(rec[2], r.exchange) << r.index;
        EXPECT_EQ(text(Bytes(rec.begin() + 3, rec.end())), r.name) << r.index;
    }
}

// The attribute reply is a state byte followed by two file ids. Bytes 1 and 2 name the container
// file, whose name sits at offset 7. Keys 2 and 3 are the sign and exchange keys of the same
// record, so they lead to the same name. The 7-byte answer is 5 data bytes plus the status word.
TEST(KeyCommands, ContainerAttributesNameTheirFiles) {
    OpenKey k;
    struct Case {
        std::uint8_t key;
        std::uint8_t state;
        const char* name;  // empty: no key
    };
    const Case cases[] = {
        {1, 0xD2, "SIGN_RSA2048"},
        {2, 0xD1, "DUAL_RSA1024"},
        {3, 0xD1, "DUAL_RSA1024"},
        {4, 0xD3, "SIGN_SM2"},
        {9, 0, ""},
    };
    for (const Case& c : cases) {
        const Bytes attr = k.host.send({0x80, 0xB1, 0x01, c.key, 0x00});
        ASSERT_EQ(swOf(attr), 0x9000);
        if (*c.name == 0) {
            EXPECT_EQ(dataOf(attr), Bytes{0x00}) << "an empty slot answers its state alone";
            continue;
        }
        ASSERT_EQ(attr.size(), 7u) << int(c.key);
        EXPECT_EQ(attr[0], c.state);
        ASSERT_EQ(swOf(select(k.host, static_cast<std::uint16_t>(attr[1] << 8 | attr[2]))), 0x9000);
        EXPECT_EQ(text(dataOf(read(k.host, 7, 128))), c.name);
    }
}

// Bytes 3 and 4 of the attributes are the certificate file id. Its DER header must be 30 82
// followed by two length bytes, so the total is that length plus 4. For example, 03 1A gives 794 +
// 4 = 798 bytes.
TEST(KeyCommands, CertificatesReadByTheirDerLengthMatchThePublicKeys) {
    OpenKey k;
    for (std::uint8_t number : {1, 2, 3, 4}) {
        const Bytes attr = k.host.send({0x80, 0xB1, 0x01, number, 0x00});
        ASSERT_EQ(swOf(select(k.host, static_cast<std::uint16_t>(attr[3] << 8 | attr[4]))), 0x9000);
        const Bytes head = dataOf(read(k.host, 0, 5));
        ASSERT_EQ(head[0], 0x30);
        ASSERT_EQ(head[1], 0x82) << "the host wants a long-form header";
        const int total = (head[2] << 8 | head[3]) + 4;
        const Bytes der = readAll(k.host, 0, total);
        ASSERT_EQ(static_cast<int>(der.size()), total);
        EXPECT_EQ(der, k.key.certificate(number));

        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(cert, nullptr);
        EVP_PKEY* certKey = X509_get0_pubkey(cert);
        const Bytes pub = dataOf(k.host.send({0x80, 0xB1, 0x02, number, 0x00}));
        // Key 4 answers 64 bytes: the point from the certificate with its first encoding byte
        // skipped.
        if (number == 4) {
            ASSERT_EQ(pub.size(), 64u);
            unsigned char point[65];
            size_t len = 0;
            EVP_PKEY_get_octet_string_param(certKey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
            EXPECT_EQ(Bytes(point + 1, point + len), pub);
        } else {
            // RSA answers are the modulus (256 bytes for key 1, 128 for keys 2 and 3) in reversed
            // byte order, then 65537 as four little-endian bytes.
            const std::size_t bytes = number == 1 ? 256 : 128;
            ASSERT_EQ(pub.size(), bytes + 4);
            BIGNUM* n = nullptr;
            EVP_PKEY_get_bn_param(certKey, OSSL_PKEY_PARAM_RSA_N, &n);
            Bytes be(bytes);
            BN_bn2binpad(n, be.data(), static_cast<int>(bytes));
            BN_free(n);
            EXPECT_EQ(Bytes(pub.begin(), pub.begin() + static_cast<long>(bytes)), rev(be))
                << "modulus, LSB first";
            EXPECT_EQ(Bytes(pub.end() - 4, pub.end()), (Bytes{0x01, 0x00, 0x01, 0x00}));
        }
        X509_free(cert);
    }
}

TEST(KeyCommands, ReadBinaryNearTheEndAndUpdateNeedsThePin) {
    OpenKey k;
    ASSERT_EQ(swOf(select(k.host, 0x5032)), 0x9000);
    // The file is 256 + 132 × 8 = 1312 bytes. A read at 1302 asking for 100 returns only the 10
    // that remain, and a read starting at 1312 is refused with 6B00.
    const int size = 256 + 132 * 8;
    EXPECT_EQ(dataOf(read(k.host, size - 10, 100)).size(), 10u) << "a short reply at the end";
    EXPECT_EQ(swOf(read(k.host, size, 1)), 0x6B00);

    // UPDATE BINARY of the label at offset 127 is refused with 6982 until the PIN is verified.
    // Offset 05 1F is 1311, so 2 bytes there would cross the end.
    const Bytes label = cat({0x00, 0xD6, 0x00, 127, 0x04}, Bytes{'A', 'B', 'C', 0});
    EXPECT_EQ(swOf(k.host.send(label)), 0x6982);
    ASSERT_EQ(k.host.verify("12345678"), 0x9000);
    EXPECT_EQ(swOf(k.host.send(label)), 0x9000);
    EXPECT_EQ(text(dataOf(read(k.host, 127, 32))), "ABC");
    EXPECT_EQ(swOf(k.host.send(cat({0x00, 0xD6, 0x05, 0x1F, 0x02}, Bytes{1, 2}))), 0x6B00) << "past the end";
}

TEST(KeyCommands, ErrorWords) {
    OpenKey k;
    struct Case {
        const char* what;
        Bytes apdu;
        std::uint16_t sw;
    };
    // This case runs before any SELECT in the session, since a later selection would change its
    // answer.
    const Case beforeSelect[] = {
        {"read without a selected file", {0x00, 0xB0, 0x00, 0x00, 0x10}, 0x6986},
    };
    for (const Case& c : beforeSelect) {
        EXPECT_EQ(swOf(k.host.send(c.apdu)), c.sw) << c.what;
    }
    // "Lc longer than the data" declares 5 bytes but carries 1, and the "3-byte id" case gives
    // SELECT one byte more than the 2 it takes.
    const Case cases[] = {
        {"unknown instruction", {0x80, 0x99, 0x00, 0x00, 0x00}, 0x6D00},
        {"unknown inter-industry instruction", {0x00, 0x46, 0x00, 0x01, 0x01, 0x01}, 0x6D00},
        {"unknown class", {0x40, 0x30, 0x00, 0x00, 0x00}, 0x6E00},
        {"missing file", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, 0x6A82},
        {"select with bad P1", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x50, 0x32}, 0x6A86},
        {"select with a 3-byte id", {0x00, 0xA4, 0x00, 0x00, 0x03, 0x50, 0x32, 0x00}, 0x6700},
        {"Lc longer than the data", {0x80, 0x22, 0x41, 0xAA, 0x05, 0x01}, 0x6700},
        {"public key of an empty slot", {0x80, 0xB1, 0x02, 0x09, 0x00}, 0x6A88},
        {"container query with key number 0", {0x80, 0xB1, 0x01, 0x00, 0x00}, 0x6A86},
        {"unknown container query", {0x80, 0xB1, 0x03, 0x01, 0x00}, 0x6A86},
        {"challenge without Le", {0x00, 0x84, 0x00, 0x00}, 0x6700},
        {"challenge with bad P1", {0x00, 0x84, 0x01, 0x00, 0x10}, 0x6A86},
        {"confirmation poll with nothing waiting", {0x80, 0x32, 0x00, 0x00, 0x00}, 0x6985},
        {"GET RESPONSE with nothing held back", {0x00, 0xC0, 0x00, 0x00, 0x10}, 0x6985},
        {"unknown environment", {0x80, 0x22, 0x81, 0xBB, 0x01, 0x01}, 0x6A86},
        {"unknown operation", {0x80, 0x2A, 0x9E, 0xE8, 0x00}, 0x6A86},
        {"operation without environment", {0x80, 0x2A, 0xFF, 0x9A, 0x01, 0x00}, 0x6985},
        {"PIN state of an unknown reference", {0x80, 0x20, 0x00, 0x03, 0x00}, 0x6A86},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(swOf(k.host.send(c.apdu)), c.sw) << c.what;
    }
}

TEST(KeyCommands, ChallengesAreFreshAndSized) {
    OpenKey k;
    // Le alone sets the reply size, from 1 up to 0xF0. Two separate challenges must differ.
    for (std::uint8_t le : {0x01, 0x10, 0xF0}) {
        EXPECT_EQ(dataOf(k.host.send({0x00, 0x84, 0x00, 0x00, le})).size(), le);
    }
    EXPECT_NE(k.host.challenge(), k.host.challenge());
}

TEST(KeyCommands, KeyOptionsAreAccepted) {
    OpenKey k;
    // Only the first data byte changes: 01 and 00 are accepted, and 02 is refused with 6A80.
    EXPECT_EQ(swOf(k.host.send({0x80, 0x2A, 0x00, 0x10, 0x02, 0x01, 0x20})), 0x9000);
    EXPECT_EQ(swOf(k.host.send({0x80, 0x2A, 0x00, 0x10, 0x02, 0x00, 0x81})), 0x9000);
    EXPECT_EQ(swOf(k.host.send({0x80, 0x2A, 0x00, 0x10, 0x02, 0x02, 0x81})), 0x6A80);
}

TEST(KeyCommands, ProfilesChooseTheContainers) {
    struct Case {
        ContainerSet set;
        std::vector<std::uint8_t> keys;
    };
    const Case cases[] = {
        {ContainerSet::Rsa2048Only, {1}},
        {ContainerSet::Sm2Only, {4}},
        {ContainerSet::Empty, {}},
    };
    // Record 0's in-use flag is 1 unless the profile has no containers. The attribute query
    // answers 5 data bytes for a key the profile holds and a single state byte for any other.
    for (const Case& c : cases) {
        KeyProfile p;
        p.containers = c.set;
        OpenKey k(p);
        ASSERT_EQ(swOf(select(k.host, 0x5032)), 0x9000);
        const Bytes rec0 = dataOf(read(k.host, 256, 132));
        EXPECT_EQ(rec0[0], c.keys.empty() ? 0 : 1);
        for (std::uint8_t number = 1; number <= 4; ++number) {
            const bool present = std::find(c.keys.begin(), c.keys.end(), number) != c.keys.end();
            EXPECT_EQ(dataOf(k.host.send({0x80, 0xB1, 0x01, number, 0x00})).size(), present ? 5u : 1u);
        }
    }
}

}  // namespace
}  // namespace keysim::testing
