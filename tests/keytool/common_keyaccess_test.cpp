// The key-access facade without a key: guards, operation dispatch, certificate texts (certificates
// made with OpenSSL), and the string table it takes its texts from.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "keyaccess/keylock.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/stringtable.h"
#include "tests/keytool/common_qt.h"
#include "tests/support/keylock_files.h"

namespace {

// Reads index i from the shared string table. The test below expects an empty string for an index
// outside it.
QString entry(int i) {
    return ZORVVOKTLangeUse::sharedLangeUse().stringAtIndex(i);
}

// Checks properties of single entries that callers rely on: exactly one "%d" placeholder, exactly
// eight (or seven) leading spaces before text, fixed texts, and pairs of indices that hold the
// same text.
TEST(CommonStringTable, EntriesThatCallersDependOn) {
    EXPECT_EQ(entry(29), "1.0.1.21");
    EXPECT_EQ(entry(55).count("%d"), 1);
    EXPECT_EQ(entry(70).count("%d"), 1);
    EXPECT_EQ(entry(ZORVVOKTLangeUse::kNotFactoryPin).count("%d"), 1);
    for (int i : {31, 37, 61}) {
        EXPECT_TRUE(entry(i).startsWith(QString(8, ' ')) && entry(i).at(8) != ' ') << i;
    }
    EXPECT_TRUE(entry(60).startsWith(QString(7, ' ')) && entry(60).at(7) != ' ');
    EXPECT_EQ(entry(13), QString::fromUtf8("确   定"));
    EXPECT_EQ(entry(35), QString::fromUtf8("取   消"));
    EXPECT_TRUE(entry(67).contains("\r\n"));
    EXPECT_EQ(entry(0), entry(41));
    EXPECT_EQ(entry(51), entry(72));
    EXPECT_EQ(entry(79), QString::fromUtf8("截止日期"));
    // Outside the table: empty, no crash.
    EXPECT_TRUE(entry(-1).isEmpty());
    EXPECT_TRUE(entry(ZORVVOKTLangeUse::kCount).isEmpty());
}

TEST(CommonKeyAccess, VerifyWindowTextShowsTheTriesLeft) {
    // verifyTipMessage puts the count into the entry's "%d", so no placeholder remains.
    const QString text = VOKTKeyAccess::verifyTipMessage(3);
    EXPECT_FALSE(text.contains("%d"));
    EXPECT_TRUE(text.contains(QString::fromUtf8("还有3次")));
}

TEST(CommonKeyAccess, ContainerTypeWords) {
    // 0xD1 and 0xD2 map to "RSA" and 0xD3 to "SM2". Any other state, including 0, gives "error".
    const std::pair<std::int32_t, const char*> cases[] = {
        {0xD1, "RSA"}, {0xD2, "RSA"}, {0xD3, "SM2"}, {0xD4, "error"}, {0, "error"}};
    for (const auto& [state, word] : cases) {
        EXPECT_STREQ(VOKTKeyAccess::containerTypeWord(state), word) << state;
    }
}

class CommonKeyAccessNoKey : public ::testing::Test {
  protected:
    // commonTestApp runs before anything that needs the Qt application. mkdtemp replaces the
    // XXXXXX in pattern in place, so pattern then holds the real directory name.
    void SetUp() override {
        commonTestApp();
        char pattern[] = "/tmp/vokt-common-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // No monitor listens here; the key lock file stands, as a monitor that has gone leaves it.
        ::setenv("VOKT_RUNTIME_DIR", dir_.c_str(), 1);
        ASSERT_TRUE(keylock_test::makeLockFile(keyLockPath()));
    }
    void TearDown() override {
        ::unsetenv("VOKT_RUNTIME_DIR");
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

// Every operation on a handle, and whether it takes the key lock; its outs start as "untouched" / 77 / true.
struct HandleCalls {
    // The lambdas refer to access and to this object's out fields, so a HandleCalls must not be
    // copied or moved, nor outlive access. Handle 1 is never opened in any test that uses it.
    // "confirm state" is the only call marked as not taking the key lock.
    explicit HandleCalls(VOKTKeyAccess& access) {
        calls = {
            {"close", true, [&] { return access.closeKeyHandle(1); }},
            {"random", true, [&] { return access.readRandom(1, data); }},
            {"option", true, [&] { return access.applyKeyOption(1, 0x81); }},
            {"default pin", true, [&] { return access.checkDefaultPin(1, flag); }},
            {"confirm state", false, [&] { return access.readConfirmState(1, 0, data); }},
            {"retries", true, [&] { return access.readPinRetries(1, number); }},
            {"key type", true, [&] { return access.queryKeyType(1, number); }},
            {"cert list", true, [&] { return access.readCertList(1, number); }},
            {"cert", true, [&] { return access.readCert(1, 0, data, flag); }},
            {"serial", true, [&] { return access.readKeySN(1, &serial); }},
            {"verify", true,
             [&] { return access.verifyPinWithTip(1, ByteArray("12345678"), QRectF(), 9, 2); }},
            {"change", true,
             [&] {
                 return access.changePinWithTip(1, ByteArray("12345678"), ByteArray("Abc12345"), QRectF(),
                                                false, 3, 2);
             }},
        };
    }
    // True only if no call wrote to data, number, flag or serial. Their starting values are
    // "untouched", 77, true and "untouched".
    bool outsUntouched() const {
        return std::string(reinterpret_cast<const char*>(data.data()), data.length()) == "untouched" &&
               number == 77 && flag && serial == "untouched";
    }

    struct Call {
        const char* name;
        bool locked;
        std::function<std::int32_t()> run;
    };
    std::vector<Call> calls;
    ByteArray data{"untouched"};
    std::int32_t number = 77;
    bool flag = true;
    std::string serial = "untouched";
};

TEST_F(CommonKeyAccessNoKey, NoMonitorNoSession) {
    VOKTKeyAccess access;
    std::int64_t handle = -1;
    // With no monitor, the open fails without writing the handle. An arbitrary handle such as 7 is
    // not open.
    EXPECT_EQ(access.openFirstKey(handle), RESULT_FAILED);
    EXPECT_EQ(handle, -1);
    EXPECT_FALSE(access.isKeyOpen(7));

    // Every operation on a handle answers "not open" first and leaves its outs alone.
    HandleCalls calls(access);
    for (const auto& call : calls.calls) {
        EXPECT_EQ(call.run(), RESULT_NOT_OPEN) << call.name;
    }
    EXPECT_TRUE(calls.outsUntouched());
}

// Without the monitor's key lock file (none: no monitor has run; or something else at its path) the
// operations that take the lock fail instead of running unlocked.
TEST_F(CommonKeyAccessNoKey, WithoutTheKeyLockTheLockedOperationsFail) {
    const std::string path = keyLockPath();
    // Each case starts from a fresh, proper lock file before plant alters it, so one case's
    // leftovers do not carry into the next. Cases that need root are skipped for other users.
    for (const keylock_test::NotTheLock& c : keylock_test::notTheLock()) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        ASSERT_TRUE(keylock_test::makeLockFile(path));
        ASSERT_TRUE(c.plant(path));
        VOKTKeyAccess access;
        std::int64_t handle = -1;
        EXPECT_EQ(access.openFirstKey(handle), RESULT_FAILED);
        HandleCalls calls(access);
        for (const auto& call : calls.calls) {
            // Locked calls return RESULT_FAILED even though no handle is open, so the lock is
            // tried before the handle is checked. The unlocked call still answers RESULT_NOT_OPEN.
            EXPECT_EQ(call.run(), call.locked ? RESULT_FAILED : RESULT_NOT_OPEN) << call.name;
        }
        EXPECT_TRUE(calls.outsUntouched());
    }
}

TEST_F(CommonKeyAccessNoKey, UnknownOperationsSendNothing) {
    VOKTKeyAccess access;
    // Each pair is an operation number and a parameter count given to TipParams. Every combination
    // listed must be rejected with RESULT_BAD_OPERATION.
    const std::pair<std::int32_t, std::size_t> cases[] = {{2, 2}, {2, 0}, {1, 1}, {1, 3}, {3, 1}, {0, 0}};
    for (const auto& [operation, count] : cases) {
        TipParams params(count, ByteArray("12345678"));
        EXPECT_EQ(access.runOperation(operation, params), RESULT_BAD_OPERATION) << operation << "/" << count;
    }
}

// ---- certificate texts ------------------------------------------------------------------------

struct NameSpec {
    // A null field adds no entry to the name. A name built from an empty NameSpec holds only C=CN.
    const char* cn = nullptr;
    const char* o = nullptr;
    const char* rawCn = nullptr;  // bytes as they stand, in a UTF8String
};

// Builds a certificate with a fresh P-256 key and fixed serial and dates, so every case expects
// "2024-01-02" and "2034-12-31". It is signed with its own key whatever the issuer name says.
// Every name starts with C=CN, then O, then CN.
ByteArray makeCertificate(const NameSpec& subject, const NameSpec& issuer) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // X.509 versions count from zero, so 2 marks a version 3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "20240102030405Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "20341231235959Z");
    auto fill = [](X509_NAME* name, const NameSpec& spec) {
        X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CN"), -1,
                                   -1, 0);
        if (spec.o) {
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(spec.o), -1, -1, 0);
        }
        if (spec.cn) {
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(spec.cn), -1, -1, 0);
        }
        if (spec.rawCn) {
            X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(spec.rawCn), -1, -1, 0);
        }
    };
    fill(X509_get_subject_name(x), subject);
    fill(X509_get_issuer_name(x), issuer);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the DER buffer itself. That buffer is released with
    // OPENSSL_free once it has been copied.
    const int len = i2d_X509(x, &der);
    ByteArray out(der, static_cast<u32>(len));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

TEST(CommonKeyAccessCertificates, HolderIssuerAndDates) {
    struct Case {
        const char* why;
        NameSpec subject;
        NameSpec issuer;
        std::int32_t code;
        std::string holder, issuerText, start, end;
    };
    // An issuer without a common name is shown by its O value. An issuer with neither still fails,
    // but only after the holder has been filled. A holder that has no common name, or one that is
    // not UTF-8, leaves every field empty.
    const Case cases[] = {
        {"both common names",
         {"张三", "Bank"},
         {"Test CA", "Bank"},
         0,
         "张三",
         "Test CA",
         "2024-01-02",
         "2034-12-31"},
        {"issuer without a common name",
         {"Li Si"},
         {nullptr, "澄川银行"},
         0,
         "Li Si",
         "澄川银行",
         "2024-01-02",
         "2034-12-31"},
        {"issuer with neither", {"Li Si"}, {}, RESULT_CERT_PARSE_FAILED, "Li Si", "", "", ""},
        {"holder without a common name", {nullptr, "Org"}, {"CA"}, RESULT_CERT_PARSE_FAILED, "", "", "", ""},
        {"holder not UTF-8",
         {nullptr, nullptr, "\xFF\xFE"},
         {"CA"},
         RESULT_CERT_PARSE_FAILED,
         "",
         "",
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ByteArray der = makeCertificate(c.subject, c.issuer);
        std::string holder, issuer, start, end;
        EXPECT_EQ(VOKTKeyAccess::certDisplayInfo(der, holder, issuer, start, end), c.code);
        EXPECT_EQ(holder, c.holder);
        EXPECT_EQ(issuer, c.issuerText);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
        std::string cn;
        // certCommonName succeeds exactly in the cases with a non-empty expected holder, and it
        // yields that same name.
        EXPECT_EQ(VOKTKeyAccess::certCommonName(der, cn), c.holder.empty() ? RESULT_CERT_PARSE_FAILED : 0);
        EXPECT_EQ(cn, c.holder);
    }
    std::string cn;
    // Bytes that are not DER, and empty input, both fail to parse.
    EXPECT_EQ(VOKTKeyAccess::certCommonName(ByteArray("not a certificate"), cn), RESULT_CERT_PARSE_FAILED);
    EXPECT_EQ(VOKTKeyAccess::certCommonName(ByteArray(), cn), RESULT_CERT_PARSE_FAILED);
}

}  // namespace
