/*
 * Tests the DES engine: context setup with DES_Create and DES_Init, block calls through
 * DES_Encrypt and DES_Decrypt, the CBC-MAC and retail MAC modes, the key schedule, PAD80 padding
 * and the SYM_CRYPT and SYM_CRYPT2 wrappers. The engine helper runs a whole buffer through one
 * fresh context, while other tests split data over calls or work in place to show that a context
 * carries its chain value between calls. Answers are checked against fixed examples and against
 * OpenSSL's single-DES and multi-key ciphers, composed by hand into the MACs. Refusal codes are
 * checked together with what input and output buffers hold afterwards.
 */
#include "foundation/des.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/foundation/crypto_reference.h"

using namespace cryptotest;

namespace {

// Runs one engine mode over the data in a single call.
Bytes engine(int mode, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
    // An empty IV becomes a null pointer, which ECB modes accept; DesContextPtr releases the
    // context on every return path.
    DesContextPtr ctx(DES_Create(key.data(), iv.empty() ? nullptr : iv.data(), mode, encrypt));
    EXPECT_TRUE(ctx);
    if (!ctx) {
        return {};
    }
    // At least 8 bytes of room, because MAC modes write an 8-byte result even for empty input,
    // which MatchesOpensslComposition produces when rnd.below(20) is 0.
    Bytes out(std::max<std::size_t>(data.size(), 8));
    std::uint32_t outLength = 0;
    const int rc = encrypt ? DES_Encrypt(ctx.get(), out.data(), &outLength, std::uint32_t(out.size()),
                                         data.data(), std::uint32_t(data.size()))
                           : DES_Decrypt(ctx.get(), out.data(), &outLength, std::uint32_t(out.size()),
                                         data.data(), std::uint32_t(data.size()));
    EXPECT_EQ(rc, 0);
    // The reported length is expected to equal the input length in every mode, MAC modes included.
    EXPECT_EQ(outLength, data.size());
    // Modes numbered from DES_MODE_MAC up are taken as MACs here, so only their 8-byte result is
    // kept.
    out.resize(mode >= DES_MODE_MAC ? 8 : data.size());
    return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// 24 bytes, three whole blocks, shared by the mode examples, the MAC examples and the SYM_CRYPT
// tests.
const Bytes kNowIsTheTime = ascii("Now is the time for all ");

// Each known answer is checked both ways: encrypting the plaintext and decrypting the ciphertext
// back.
TEST(Des, PublishedSingleDesAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},  // the classic worked example
        // variable plaintext and variable key known answers
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
        {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
        {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
        {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
        // parity bits are ignored: 0x01 and 0x00 differ only in them
        {"0000000000000000", "8000000000000000", "95F8A5E5DD31D900"},
    };
    for (const auto& c : cases) {
        const Bytes key = fromHex(c.key), plain = fromHex(c.plain);
        EXPECT_EQ(toHex(engine(DES_MODE_ECB, true, key, {}, plain)), c.cipher) << c.key << " " << c.plain;
        EXPECT_EQ(toHex(engine(DES_MODE_ECB, false, key, {}, fromHex(c.cipher))), c.plain);
    }
}

TEST(Des, PublishedModeExamples) {
    const Bytes key = fromHex("0123456789ABCDEF");
    EXPECT_EQ(toHex(engine(DES_MODE_ECB, true, key, {}, kNowIsTheTime)),
              "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
    EXPECT_EQ(toHex(engine(DES_MODE_CBC, true, key, fromHex("1234567890ABCDEF"), kNowIsTheTime)),
              "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");
    // Three-key example with its three distinct keys.
    const Bytes keys = fromHex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
    EXPECT_EQ(toHex(engine(DES_MODE_EDE3_ECB, true, keys, {}, ascii("The qufck brown fox jump"))),
              "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900");
}

// One row per cipher mode: engine mode, OpenSSL name, key bytes (8 single, 24 three-key, 16
// two-key) and whether the mode takes an IV.
struct CipherModeCase {
    int mode;
    const char* openssl;
    std::size_t keyLength;
    bool iv;
};

const CipherModeCase kCipherModes[] = {
    {DES_MODE_ECB, "DES-ECB", 8, false},
    {DES_MODE_CBC, "DES-CBC", 8, true},
    {DES_MODE_EDE3_ECB, "DES-EDE3-ECB", 24, false},
    {DES_MODE_EDE3_CBC, "DES-EDE3-CBC", 24, true},
    {DES_MODE_EDE2_ECB, "DES-EDE-ECB", 16, false},
    {DES_MODE_EDE2_CBC, "DES-EDE-CBC", 16, true},
};

// 40 trials per mode with random keys, IVs and 8 * (1 + below(40)) bytes, that is 8 to 320 bytes.
TEST(Des, EveryCipherModeMatchesOpenssl) {
    RandomBytes rnd(21);
    for (const auto& c : kCipherModes) {
        for (int trial = 0; trial < 40; ++trial) {
            const Bytes key = rnd(c.keyLength), iv = c.iv ? rnd(8) : Bytes{},
                        data = rnd(8 * (1 + rnd.below(40)));
            const Bytes cipher = engine(c.mode, true, key, iv, data);
            ASSERT_EQ(toHex(cipher), toHex(opensslCipher(c.openssl, key, iv, true, data))) << c.openssl;
            ASSERT_EQ(toHex(engine(c.mode, false, key, iv, cipher)), toHex(data)) << c.openssl;
        }
    }
}

// The engine takes several blocks at once where the mode allows; output over its own input must
// still come out right, whatever the mix of batch sizes the length gives.
TEST(Des, InPlaceMatchesOpenssl) {
    RandomBytes rnd(26);
    for (const auto& c : kCipherModes) {
        for (std::size_t blocks : {1, 2, 3, 4, 7, 13}) {
            const Bytes key = rnd(c.keyLength), iv = c.iv ? rnd(8) : Bytes{}, data = rnd(8 * blocks);
            const auto n = std::uint32_t(data.size());
            for (bool encrypt : {true, false}) {
                // A fresh context per direction, so each run starts its chain from the IV.
                DesContextPtr ctx(DES_Create(key.data(), c.iv ? iv.data() : nullptr, c.mode, encrypt));
                ASSERT_TRUE(ctx);
                Bytes buffer = data;
                // Input and output are the same pointer and outLength is null; decrypting random
                // data in place is valid because no padding is checked.
                ASSERT_EQ((encrypt ? DES_Encrypt : DES_Decrypt)(ctx.get(), buffer.data(), nullptr, n,
                                                                buffer.data(), n),
                          0);
                EXPECT_EQ(toHex(buffer), toHex(opensslCipher(c.openssl, key, iv, encrypt, data)))
                    << c.openssl << (encrypt ? " encrypt " : " decrypt ") << blocks;
            }
        }
    }
}

// With K1 equal to K2, encrypt-decrypt-encrypt under the same key reduces to a single encryption,
// so the outputs must match.
TEST(Des, TwoKeyWithEqualHalvesIsSingleDes) {
    RandomBytes rnd(22);
    const Bytes k = rnd(8), data = rnd(64);
    EXPECT_EQ(toHex(engine(DES_MODE_EDE2_ECB, true, concat(k, k), {}, data)),
              toHex(engine(DES_MODE_ECB, true, k, {}, data)));
}

// Two 8-byte calls on one context must equal one 16-byte call, showing the chain value is kept
// between calls. A MAC has no decrypt direction, and its second 8 bytes are the MAC over both
// blocks.
TEST(Des, ChainContinuesAcrossCalls) {
    RandomBytes rnd(23);
    const Bytes key = rnd(24), iv = rnd(8), data = rnd(16);
    for (int mode : {DES_MODE_CBC, DES_MODE_EDE3_CBC, DES_MODE_EDE2_CBC, DES_MODE_MAC}) {
        for (bool encrypt : {true, false}) {
            if (mode == DES_MODE_MAC && !encrypt) {
                continue;
            }
            DesContextPtr ctx(DES_Create(key.data(), iv.data(), mode, encrypt));
            ASSERT_TRUE(ctx);
            auto call = encrypt ? DES_Encrypt : DES_Decrypt;
            Bytes out(16);
            ASSERT_EQ(call(ctx.get(), out.data(), nullptr, 8, data.data(), 8), 0);
            ASSERT_EQ(call(ctx.get(), out.data() + 8, nullptr, 8, data.data() + 8, 8), 0);
            const Bytes once = engine(mode, encrypt, key, iv, data);
            if (mode == DES_MODE_MAC) {
                EXPECT_EQ(toHex(out.data() + 8, 8), toHex(once));
            } else {
                EXPECT_EQ(toHex(out), toHex(once)) << "mode " << mode << (encrypt ? " encrypt" : " decrypt");
            }
        }
    }
}

// Every refusal returns -1: input not a multiple of 8, output room below the input size, a context
// used in the wrong direction, or a null context.
TEST(Des, EngineRefusals) {
    const Bytes key(24, 0x11), iv(8, 0);
    Bytes in(16, 0), out(16, 0);
    DesContextPtr enc(DES_Create(key.data(), iv.data(), DES_MODE_EDE2_CBC, true));
    DesContextPtr dec(DES_Create(key.data(), iv.data(), DES_MODE_EDE2_CBC, false));
    DesContextPtr mac(DES_Create(key.data(), iv.data(), DES_MODE_X919_MAC, true));
    ASSERT_TRUE(enc && dec && mac);
    EXPECT_EQ(DES_Encrypt(enc.get(), out.data(), nullptr, 16, in.data(), 12), -1);  // not whole blocks
    EXPECT_EQ(DES_Encrypt(enc.get(), out.data(), nullptr, 8, in.data(), 16), -1);   // no room
    EXPECT_EQ(DES_Encrypt(dec.get(), out.data(), nullptr, 16, in.data(), 16), -1);  // wrong direction
    EXPECT_EQ(DES_Decrypt(enc.get(), out.data(), nullptr, 16, in.data(), 16), -1);
    EXPECT_EQ(DES_Encrypt(nullptr, out.data(), nullptr, 16, in.data(), 16), -1);
    // A MAC context needs 8 bytes of room even with no input; with 8 it succeeds on zero bytes.
    EXPECT_EQ(DES_Encrypt(mac.get(), out.data(), nullptr, 7, in.data(), 0), -1);  // a MAC needs 8 bytes
    EXPECT_EQ(DES_Encrypt(mac.get(), out.data(), nullptr, 8, in.data(), 0), 0);

    DES_CTX ctx;
    // Null context, modes -1 and 10 out of range, and CBC without an IV are refused; a two-key ECB
    // context needs no IV.
    EXPECT_EQ(DES_Init(nullptr, key.data(), 16, iv.data(), DES_MODE_ECB, 1, 0), -1);
    EXPECT_EQ(DES_Init(&ctx, key.data(), 16, iv.data(), -1, 1, 0), -1);
    EXPECT_EQ(DES_Init(&ctx, key.data(), 16, iv.data(), 10, 1, 0), -1);
    EXPECT_EQ(DES_Init(&ctx, key.data(), 16, nullptr, DES_MODE_CBC, 1, 0), -1);
    EXPECT_EQ(DES_Init(&ctx, key.data(), 16, nullptr, DES_MODE_EDE2_ECB, 1, 0), 0);  // ECB needs no IV
    EXPECT_EQ(DES_Create(key.data(), iv.data(), 10, true), nullptr);
}

// Any non-zero direction flag (7 here) gives DES_ENCRYPT and 0 gives DES_DECRYPT, and the chain
// starts as a copy of the IV.
TEST(Des, InitSetsDirectionAndDestroyWipes) {
    const Bytes key(24, 0x5A), iv(8, 0x77);
    DES_CTX ctx;
    ASSERT_EQ(DES_Init(&ctx, key.data(), 24, iv.data(), DES_MODE_EDE3_CBC, 7, 0), 0);
    EXPECT_EQ(ctx.direction, DES_ENCRYPT);
    EXPECT_EQ(toHex(ctx.chain, 8), "7777777777777777");
    ASSERT_EQ(DES_Init(&ctx, key.data(), 24, iv.data(), DES_MODE_EDE3_CBC, 0, 0), 0);
    EXPECT_EQ(ctx.direction, DES_DECRYPT);
    // After DES_Destroy every byte of the context must be zero, key schedule and chain included.
    DES_Destroy(&ctx, false);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ctx);
    EXPECT_EQ(std::count(bytes, bytes + sizeof ctx, 0), long(sizeof ctx));
    // A null context must be accepted without effect.
    DES_Destroy(nullptr, true);
}

// The decryption schedule is the encryption schedule with its 16 round-key pairs in reverse order,
// two 32-bit words per round, hence 32 words.
TEST(Des, KeyScheduleDirectionsAreReverses) {
    const Bytes key = fromHex("133457799BBCDFF1");
    std::uint32_t forward[32], backward[32];
    DES_KeySchedule(forward, key.data(), DES_ENCRYPT);
    DES_KeySchedule(backward, key.data(), DES_DECRYPT);
    for (int round = 0; round < 16; ++round) {
        EXPECT_EQ(forward[2 * round], backward[2 * (15 - round)]);
        EXPECT_EQ(forward[2 * round + 1], backward[2 * (15 - round) + 1]);
    }
}

// ISO/IEC 9797-1 algorithm 1 (single-DES CBC-MAC) and algorithm 3 (the X9.19 retail MAC):
// the standard's example, then OpenSSL's DES composed into each MAC.
TEST(DesMac, PublishedExamples) {
    // Both fixed examples use a zero IV as the MAC's starting value.
    EXPECT_EQ(toHex(engine(DES_MODE_MAC, true, fromHex("0123456789ABCDEF"), Bytes(8, 0), kNowIsTheTime)),
              "70A30640CC76DD8B");
    EXPECT_EQ(toHex(engine(DES_MODE_X919_MAC, true, fromHex("0123456789ABCDEFFEDCBA9876543210"), Bytes(8, 0),
                           kNowIsTheTime)),
              "A1C72E74EA3FA9B6");
}

// Expected MACs are built from OpenSSL: the CBC-MAC is the last CBC block, or the IV itself when
// data is empty, and the retail MAC decrypts that under K2 then encrypts under K1. Data runs from
// 0 to 152 bytes in whole blocks, and the _ALT modes must give the same results.
TEST(DesMac, MatchesOpensslComposition) {
    RandomBytes rnd(24);
    for (int trial = 0; trial < 40; ++trial) {
        const Bytes key = rnd(16), iv = rnd(8), data = rnd(8 * rnd.below(20));
        const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.end());
        Bytes cbcMac = iv;
        if (!data.empty()) {
            const Bytes cbc = opensslCipher("DES-CBC", k1, iv, true, data);
            cbcMac.assign(cbc.end() - 8, cbc.end());
        }
        const Bytes retail =
            opensslCipher("DES-ECB", k1, {}, true, opensslCipher("DES-ECB", k2, {}, false, cbcMac));
        for (int mode : {DES_MODE_MAC, DES_MODE_MAC_ALT}) {
            ASSERT_EQ(toHex(engine(mode, true, key, iv, data)), toHex(cbcMac));
            // A MAC context is built the same way when asked to decrypt.
            DesContextPtr ctx(DES_Create(key.data(), iv.data(), mode, false));
            ASSERT_TRUE(ctx);
        }
        for (int mode : {DES_MODE_X919_MAC, DES_MODE_X919_MAC_ALT}) {
            ASSERT_EQ(toHex(engine(mode, true, key, iv, data)), toHex(retail));
        }
    }
}

// PAD80 always writes 0x80 then zeros up to the next multiple of 8, adding a whole block when
// already aligned: 5 gives 8, 8 gives 16, 0 gives 8. PAD80_OPT leaves aligned lengths, including
// 0, as they are.
TEST(Padding, Pad80) {
    struct Case {
        int length;
        int padded;
        int optPadded;
    };
    const Case cases[] = {{0, 8, 0}, {1, 8, 8}, {5, 8, 8}, {7, 8, 8}, {8, 16, 8}, {9, 16, 16}, {16, 24, 16}};
    for (const auto& c : cases) {
        Bytes buf(32, 0xEE);
        ASSERT_EQ(PAD80(buf.data(), c.length), c.padded) << c.length;
        EXPECT_EQ(buf[c.length], 0x80);
        for (int i = c.length + 1; i < c.padded; ++i) {
            EXPECT_EQ(buf[i], 0) << c.length;
        }
        // The 0xEE byte at the padded length shows nothing was written past the returned size.
        EXPECT_EQ(buf[c.padded], 0xEE);  // nothing written beyond
        Bytes opt(32, 0xEE);
        ASSERT_EQ(PAD80_OPT(opt.data(), c.length), c.optPadded);
        // When PAD80_OPT adds nothing, the buffer must be untouched, not even the 0x80 byte
        // written.
        if (c.optPadded == c.length) {
            EXPECT_EQ(opt, Bytes(32, 0xEE));
        }
    }
}

// The two-key wrapper as the secure channel and the PIN field call it.
class SymCrypt2 : public ::testing::Test {
  protected:
    // SYM_CRYPT2 takes the two key halves as separate pointers, so the 16-byte key is split into
    // k1 and k2.
    const Bytes key = fromHex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes k1 = Bytes(key.begin(), key.begin() + 8);
    const Bytes k2 = Bytes(key.begin() + 8, key.end());
    const Bytes iv = fromHex("0011223344556677");

    // buffer is passed as the input and may be padded in place, so it is taken by reference.
    int run(Bytes& buffer, Bytes& out, int mode, std::uint32_t length, const std::uint8_t* ivp) {
        return SYM_CRYPT2(buffer.data(), out.data(), mode, length, k1.data(), k2.data(), ivp);
    }
};

// Five bytes in ECB get 80 00 00 written after them in buffer, one block is encrypted, and the
// second half of out stays zero.
TEST_F(SymCrypt2, EcbPadsUnalignedInputInPlace) {
    Bytes buffer = fromHex("0102030405 EEEEEEEEEEEEEEEE");
    Bytes out(16, 0);
    ASSERT_EQ(run(buffer, out, SYM_ECB_ENCRYPT, 5, nullptr), 0);
    const Bytes padded = fromHex("0102030405800000");
    EXPECT_EQ(toHex(buffer.data(), 8), toHex(padded));
    EXPECT_EQ(toHex(out.data(), 8), toHex(opensslCipher("DES-EDE-ECB", key, {}, true, padded)));
    EXPECT_EQ(toHex(out.data() + 8, 8), "0000000000000000");

    Bytes back(16, 0);
    Bytes cipher(out.begin(), out.begin() + 8);
    ASSERT_EQ(run(cipher, back, SYM_ECB_DECRYPT, 8, nullptr), 0);
    EXPECT_EQ(toHex(back.data(), 8), toHex(padded));
}

TEST_F(SymCrypt2, CbcRoundTripMatchesOpenssl) {
    RandomBytes rnd(25);
    Bytes data = rnd(48);
    // out and back have 8 spare bytes; only the first 48 are compared after resizing.
    Bytes out(56, 0), back(56, 0);
    ASSERT_EQ(run(data, out, SYM_CBC_ENCRYPT, 48, iv.data()), 0);
    out.resize(48);
    EXPECT_EQ(toHex(out), toHex(opensslCipher("DES-EDE-CBC", key, iv, true, data)));
    ASSERT_EQ(run(out, back, SYM_CBC_DECRYPT, 48, iv.data()), 0);
    back.resize(48);
    EXPECT_EQ(toHex(back), toHex(data));
}

// Both MAC modes give the retail MAC of the three aligned blocks with a zero IV, the same value as
// DesMac's example.
TEST_F(SymCrypt2, RetailMac) {
    Bytes data = kNowIsTheTime;
    Bytes out(8, 0);
    const Bytes zero(8, 0);
    for (int mode : {SYM_MAC, SYM_MAC_ALSO}) {
        ASSERT_EQ(run(data, out, mode, std::uint32_t(data.size()), zero.data()), 0);
        EXPECT_EQ(toHex(out), "A1C72E74EA3FA9B6");
    }
    // Unaligned data gets method-2 padding; the IV is the MAC's starting value.
    Bytes unaligned = ascii("Now is the time for it");
    // Room to 32 bytes lets the 22-byte message be padded in place to 24.
    unaligned.resize(32);
    ASSERT_EQ(run(unaligned, out, SYM_MAC, 22, iv.data()), 0);
    Bytes padded = ascii("Now is the time for it");
    padded.insert(padded.end(), {0x80, 0x00});
    const Bytes cbc = opensslCipher("DES-CBC", k1, iv, true, padded);
    const Bytes last(cbc.end() - 8, cbc.end());
    EXPECT_EQ(toHex(out),
              toHex(opensslCipher("DES-ECB", k1, {}, true, opensslCipher("DES-ECB", k2, {}, false, last))));
}

// Unaligned decryption returns -3 before the buffer is changed; a bad mode returns -2 only after
// the padding step has written 0x80 at byte 5; out keeps its 0x33 fill through all of these.
TEST_F(SymCrypt2, Refusals) {
    Bytes buffer = fromHex("0102030405 EEEEEEEEEEEEEEEE");
    Bytes out(16, 0x33);
    // Decrypting unaligned data is refused before anything is touched.
    for (int mode : {SYM_ECB_DECRYPT, SYM_CBC_DECRYPT}) {
        EXPECT_EQ(run(buffer, out, mode, 5, iv.data()), -3);
        EXPECT_EQ(buffer[5], 0xEE);
    }
    // A bad mode is refused after the padding step, which has already run.
    EXPECT_EQ(run(buffer, out, 7, 5, iv.data()), -2);
    EXPECT_EQ(buffer[5], 0x80);
    for (int mode : {0, -1, 7, 100}) {
        EXPECT_EQ(run(buffer, out, mode, 8, iv.data()), -2);
    }
    EXPECT_EQ(out, Bytes(16, 0x33));
    // CBC without an IV fails cleanly instead of reading through a null pointer.
    EXPECT_EQ(run(buffer, out, SYM_CBC_ENCRYPT, 8, nullptr), -2);
}

// The single-key wrapper reproduces the engine's ECB and CBC answers and the round trip; both MAC
// modes give the single-DES CBC-MAC. Unaligned decryption returns -3, mode 9 and a negative length
// return -2.
TEST(SymCrypt, SingleDesModes) {
    const Bytes key = fromHex("0123456789ABCDEF");
    const Bytes iv = fromHex("1234567890ABCDEF");
    Bytes data = kNowIsTheTime;
    Bytes out(32, 0);
    ASSERT_EQ(SYM_CRYPT(data.data(), out.data(), SYM_ECB_ENCRYPT, 24, key.data(), nullptr), 0);
    EXPECT_EQ(toHex(out.data(), 24), "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
    ASSERT_EQ(SYM_CRYPT(data.data(), out.data(), SYM_CBC_ENCRYPT, 24, key.data(), iv.data()), 0);
    EXPECT_EQ(toHex(out.data(), 24), "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");
    Bytes cipher(out.begin(), out.begin() + 24), back(32, 0);
    ASSERT_EQ(SYM_CRYPT(cipher.data(), back.data(), SYM_CBC_DECRYPT, 24, key.data(), iv.data()), 0);
    EXPECT_EQ(toHex(back.data(), 24), toHex(kNowIsTheTime));
    const Bytes zero(8, 0);
    for (int mode : {SYM_MAC, SYM_MAC_ALSO}) {
        ASSERT_EQ(SYM_CRYPT(data.data(), out.data(), mode, 24, key.data(), zero.data()), 0);
        EXPECT_EQ(toHex(out.data(), 8), "70A30640CC76DD8B");
    }
    EXPECT_EQ(SYM_CRYPT(data.data(), out.data(), SYM_ECB_DECRYPT, 5, key.data(), nullptr), -3);
    EXPECT_EQ(SYM_CRYPT(data.data(), out.data(), 9, 8, key.data(), nullptr), -2);
    EXPECT_EQ(SYM_CRYPT(data.data(), out.data(), SYM_ECB_ENCRYPT, -8, key.data(), nullptr), -2);
}

}  // namespace
