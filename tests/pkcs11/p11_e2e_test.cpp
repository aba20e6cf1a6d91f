// The module as hosts load it: the shared library in pkcs11-tool and in a Python (PyKCS11) host,
// each its own process, against the real monitor under the virtual key, with the scripted dialog
// helper standing in for the windows. Certificates and signatures are checked with OpenSSL.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/e2e_support.h"
#include "tests/support/openssl_checks.h"

namespace {

using vokt::e2e::hexOf;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::Process;
using vokt::e2e::readBytes;
using vokt::openssl_checks::Bytes;
using vokt::openssl_checks::ecPublicKey;
using vokt::openssl_checks::Pkey;
using vokt::openssl_checks::publicKeyOf;
using vokt::openssl_checks::verifies;
using namespace std::chrono_literals;

// Turns pairs of hex digits into bytes, e.g. "0a1f" to {0x0a, 0x1f}. An odd trailing digit is
// dropped ("0a1" gives {0x0a}). A non-hex pair makes `stoul` throw.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Each test gets a fresh monitor under the virtual key from `SetUp`, so no state carries over
// between tests. Within a test, all hosts share its temporary folder and dialog log.
class P11ModuleE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        MonitorOptions options;
        options.keyOptions = {"--auto-confirm", "300"};
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
    }

    // Runs a host program to its end (bounded) with the module's environment; its output.
    std::string run(std::vector<std::string> argv,
                    const std::vector<std::string>& script = {},
                    int* status = nullptr) {
        const std::string dir = monitor_->tempDir();
        // `runs_` is read here and post-incremented on the next line, so run n writes dialogs
        // n.script and host n.out with the same n.
        const std::string scriptPath = dir + "/dialogs" + std::to_string(runs_) + ".script";
        const std::string output = dir + "/host" + std::to_string(runs_++) + ".out";
        // The lambda joins the script lines with a newline after each; an empty script still
        // writes an empty file for the helper to read.
        std::ofstream(scriptPath) << [&] {
            std::string all;
            for (const auto& line : script) {
                all += line + "\n";
            }
            return all;
        }();
        auto env = monitor_->clientEnv();
        // The scripted helper replaces the real dialogs. It answers from `VOKT_P11_DIALOG_SCRIPT`
        // and appends what it showed to the shared log.
        env["VOKT_P11_DIALOG_HELPER"] = VOKT_P11_DIALOG_SCRIPT_PROGRAM;
        env["VOKT_P11_DIALOG_SCRIPT"] = scriptPath;
        env["VOKT_P11_DIALOG_LOG"] = dialogLog();
        Process host(argv, env, output);
        // On timeout `exit` is empty: a failure is recorded, `*status` is left as the caller set
        // it, and whatever output exists is still returned.
        const auto exit = host.wait(60s);
        EXPECT_TRUE(exit.has_value()) << argv[0] << " did not finish";
        if (status != nullptr && exit) {
            *status = *exit;
        }
        return vokt::e2e::readFile(output);
    }
    std::string dialogLog() const { return monitor_->tempDir() + "/dialogs.log"; }

    // The DER the virtual key holds for a key number's certificate.
    Bytes keyCertificate(int keyNo) {
        // The monitor's control channel answers "ok <hex DER>". Any other answer yields empty
        // bytes, so a comparison fails instead of throwing.
        const std::string answer = monitor_->control("certificate " + std::to_string(keyNo));
        return answer.rfind("ok ", 0) == 0 ? fromHex(answer.substr(3)) : Bytes();
    }

    std::string tool(std::vector<std::string> args, const std::vector<std::string>& script = {}) {
        args.insert(args.begin(), {"/usr/bin/pkcs11-tool", "--module", VOKT_P11_MODULE});
        return run(args, script);
    }

    // "name value" lines of the Python host.
    std::multimap<std::string, std::string> python(std::vector<std::string> args,
                                                   const std::vector<std::string>& script = {}) {
        args.insert(args.begin(), {"/usr/bin/python3", VOKT_P11_CLIENT, VOKT_P11_MODULE});
        std::multimap<std::string, std::string> facts;
        std::istringstream lines(run(args, script));
        for (std::string line; std::getline(lines, line);) {
            // Each line is split at its first space: "signature 3045…" gives name "signature". A
            // line without a space gets an empty value. The multimap keeps repeated names, and
            // `find` returns the first.
            const auto space = line.find(' ');
            facts.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
        }
        return facts;
    }

    std::unique_ptr<MonitorUnderKey> monitor_;
    int runs_ = 0;
};

TEST_F(P11ModuleE2e, PkcsToolListsTheSlotTokenAndObjects) {
    const std::string slots = tool({"--list-slots"});
    EXPECT_NE(slots.find("VOKT USBKey SLOT 2G"), std::string::npos) << slots;
    EXPECT_NE(slots.find("3VOKT ZORV UKEY"), std::string::npos) << slots;
    EXPECT_NE(slots.find("VOKT000000000001"), std::string::npos) << slots;

    const std::string mechanisms = tool({"--list-mechanisms"});
    EXPECT_NE(mechanisms.find("SHA256-RSA-PKCS"), std::string::npos) << mechanisms;

    // Before login only the certificates; after it the keys too.
    const std::string publicObjects = tool({"--list-objects"});
    // Without `--login` the private keys must stay hidden, while the certificates are listed.
    EXPECT_NE(publicObjects.find("Certificate Object"), std::string::npos) << publicObjects;
    EXPECT_EQ(publicObjects.find("Private Key Object"), std::string::npos) << publicObjects;
    const std::string all = tool({"--login", "--pin", "unused", "--list-objects"});
    EXPECT_NE(all.find("Private Key Object"), std::string::npos) << all;
    EXPECT_NE(all.find("VOKT_SIGN_RSA2048_0"), std::string::npos) << all;
}

TEST_F(P11ModuleE2e, PkcsToolReadsACertificateAndSignsWithTheKeysPinAndButton) {
    // `--id` takes hex, so the object id is the hex form of that text.
    const std::string id = hexOf("ZORV_VOKT_SIGN_RSA2048_0");
    const std::string dir = monitor_->tempDir();
    tool({"--read-object", "--type", "cert", "--id", id, "--output-file", dir + "/cert.der"});
    const Bytes cert = readBytes(dir + "/cert.der");
    Pkey key = publicKeyOf(cert);
    ASSERT_TRUE(key) << "no certificate read";

    const std::string message = "pay 42.00 to 6222 0000 1111 2222";
    std::ofstream(dir + "/data.bin") << message;
    const std::string out =
        tool({"--login", "--pin", "unused", "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", id,
              "--input-file", dir + "/data.bin", "--output-file", dir + "/sig.bin"},
             {"pin ok 00000000", "pin ok 12345678"});
    const Bytes signature = readBytes(dir + "/sig.bin");
    // A 2048-bit RSA signature is 2048 / 8 = 256 bytes.
    ASSERT_EQ(signature.size(), 256u) << out;
    EXPECT_TRUE(verifies(key.get(), EVP_sha256(), Bytes(message.begin(), message.end()), signature));
    // The wrong PIN first: its alert, then a second sheet; and the confirmation window.
    const std::string log = vokt::e2e::readFile(dialogLog());
    EXPECT_NE(log.find("再输错9次"), std::string::npos) << log;
    EXPECT_NE(log.find("confirm shown"), std::string::npos) << log;
    // The scripted PIN passes through the dialog helper, but it must never appear in the shared
    // log.
    EXPECT_EQ(log.find("12345678"), std::string::npos) << "the PIN reached the log";
}

TEST_F(P11ModuleE2e, PythonHostSeesTheTokenAndSignsWithSm2) {
    const auto info = python({"info"});
    // Missing facts become "<missing>", so a failing `EXPECT_EQ` shows which line the host did not
    // print.
    auto fact = [&](const std::string& name) {
        auto it = info.find(name);
        return it == info.end() ? std::string("<missing>") : it->second;
    };
    EXPECT_EQ(fact("slots"), "1");
    EXPECT_EQ(fact("slotDescription"), "VOKT USBKey SLOT 2G");
    EXPECT_EQ(fact("serial"), "VOKT000000000001");
    EXPECT_EQ(fact("tokenFlags"), "0x50c");  // login without a PIN: the module asks for it itself
    EXPECT_EQ(fact("mechanisms"), "19");
    EXPECT_EQ(fact("before"), "1,1,1,1");  // certificates only
    EXPECT_EQ(fact("after"), "2,3,1,2,3,1,2,3,1,2,3,1");

    const std::string dir = monitor_->tempDir();
    const std::string message = "SM2 over the module";
    std::ofstream(dir + "/sm2.bin") << message;
    const auto signed_ =
        python({"sign", "0x80000002", hexOf("ZORV_VOKT_SIGN_SM2_3"), dir + "/sm2.bin"}, {"pin ok 12345678"});
    // On failure the host's "error" fact, if any, is printed as the reason.
    ASSERT_EQ(signed_.count("signature"), 1u)
        << (signed_.count("error") ? signed_.find("error")->second : "");
    const Bytes signature = fromHex(signed_.find("signature")->second);
    Pkey key = publicKeyOf(fromHex(signed_.find("certificate")->second));
    ASSERT_TRUE(key);
    EXPECT_TRUE(verifies(key.get(), EVP_sm3(), Bytes(message.begin(), message.end()), signature));
    // The public-key object alone (curve and point) verifies it too.
    Pkey fromObject =
        ecPublicKey(fromHex(signed_.find("ecParams")->second), fromHex(signed_.find("ecPoint")->second));
    ASSERT_TRUE(fromObject);
    EXPECT_TRUE(verifies(fromObject.get(), EVP_sm3(), Bytes(message.begin(), message.end()), signature));

    // Cancelled at the PIN sheet: the host gets CKR_FUNCTION_CANCELED.
    const auto cancelled =
        python({"sign", "0x40", hexOf("ZORV_VOKT_SIGN_RSA2048_0"), dir + "/sm2.bin"}, {"pin cancel"});
    ASSERT_EQ(cancelled.count("error"), 1u);
    // 0x50 is CKR_FUNCTION_CANCELED.
    EXPECT_EQ(cancelled.find("error")->second, "0x50");
}

// ---- other hosts Debian ships -------------------------------------------------------------------------

// The key's certificates by label, with the key number that holds each.
const std::vector<std::pair<std::string, int>> kCertificates = {
    {"VOKT_SIGN_RSA2048_0", 1},
    {"VOKT_DUAL_RSA1024_1", 3},
    {"VOKT_DUAL_RSA1024_2", 2},
    {"VOKT_SIGN_SM2_3", 4},
};
// NSS names token certificates "<token label>:<object label>", so this label prefixes every
// nickname below.
const std::string kTokenLabel = "3VOKT ZORV UKEY 02";

TEST_F(P11ModuleE2e, NssSeesEveryCertificateAsTheKeyHoldsIt) {
    // The "sql:" prefix selects NSS's SQLite database format in that folder.
    const std::string db = "sql:" + monitor_->tempDir() + "/nssdb";
    std::filesystem::create_directories(monitor_->tempDir() + "/nssdb");
    const std::string password = monitor_->tempDir() + "/nss.pw";
    // `certutil -f` reads the token password from this file. The module asks for the PIN through
    // its own sheet.
    std::ofstream(password) << "unused\n";
    run({"/usr/bin/certutil", "-N", "-d", db, "--empty-password"});
    const std::string added =
        run({"/usr/bin/modutil", "-dbdir", db, "-add", "vokt", "-libfile", VOKT_P11_MODULE, "-force"});
    ASSERT_NE(added.find("added to database"), std::string::npos) << added;

    // `-h all` lists the certificates of every token, the module's included.
    const std::string listed = run({"/usr/bin/certutil", "-L", "-h", "all", "-d", db, "-f", password});
    for (const auto& [label, keyNo] : kCertificates) {
        const std::string nickname = kTokenLabel + ":" + label;
        EXPECT_NE(listed.find(nickname), std::string::npos) << listed;
        const std::string der = monitor_->tempDir() + "/nss-" + label + ".der";
        // `-r` writes the certificate as raw DER to the `-o` file.
        run({"/usr/bin/certutil", "-L", "-h", kTokenLabel, "-d", db, "-f", password, "-n", nickname, "-r",
             "-o", der});
        // The exported bytes must equal the key's own DER byte for byte, not merely parse.
        EXPECT_EQ(readBytes(der), keyCertificate(keyNo)) << label;
    }
}

TEST_F(P11ModuleE2e, GnuTlsListsAndExportsEveryCertificateAsTheKeyHoldsIt) {
    const std::string provider = std::string("--provider=") + VOKT_P11_MODULE;
    const std::string listed = run({"/usr/bin/p11tool", provider, "--list-all-certs"});
    for (const auto& [label, keyNo] : kCertificates) {
        // p11tool lists objects as PKCS#11 URLs; the same URL form selects the object to export.
        EXPECT_NE(listed.find("object=" + label + ";type=cert"), std::string::npos) << listed;
        const std::string der = monitor_->tempDir() + "/gnutls-" + label + ".der";
        run({"/usr/bin/p11tool", provider, "--export", "pkcs11:object=" + label + ";type=cert", "--outder",
             "--outfile", der});
        EXPECT_EQ(readBytes(der), keyCertificate(keyNo)) << label;
    }
}

TEST_F(P11ModuleE2e, PkcsDumpReadsSizesAndCountsAsCkUlongs) {
    // Dumps slot 1 with an empty PIN argument.
    const std::string dump = run({"/usr/bin/pkcs11-dump", "dump", VOKT_P11_MODULE, "1", ""});
    EXPECT_NE(dump.find("CKA_MODULUS_BITS: 2048\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("CKA_MODULUS_BITS: 1024\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("CKA_VALUE_LEN: 256\n"), std::string::npos) << dump;
    // The host reads these fields as CK_ULONG values; a size read with the wrong width would print
    // other numbers.
    EXPECT_NE(dump.find("ulMaxSessionCount: 1\n"), std::string::npos) << dump;
}

// With the PIN on the module's own sheet, pkcs11-tool logs in without one.
TEST_F(P11ModuleE2e, PkcsToolTestFindsNoError) {
    const std::string out = tool({"--test", "--login"});
    EXPECT_NE(out.find("No errors"), std::string::npos) << out;
    // The module offers no random number generator, and the tool's test reports that without
    // counting it as an error.
    EXPECT_NE(out.find("RNG not available"), std::string::npos) << out;
}

// The module's statics are gone by the time the host's exit handler finalizes it: valgrind finds no
// use of freed memory and the call still succeeds.
TEST_F(P11ModuleE2e, AHostThatFinalizesFromItsExitHandlerExitsCleanly) {
    int status = -1;
    // valgrind exits with 97 when it finds errors, so an exit of 0 means no errors and a clean
    // exit of the host itself.
    const std::string out = run({"/usr/bin/valgrind", "--quiet", "--error-exitcode=97", "--leak-check=no",
                                 VOKT_P11_EXIT_HOST, VOKT_P11_MODULE},
                                {}, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("objects 12\n"), std::string::npos) << out;
    EXPECT_NE(out.find("finalize 0\n"), std::string::npos) << out;
}

// ---- the shared library itself ------------------------------------------------------------------------

TEST(P11Library, ExportsExactlyTheCryptokiFunctionsAndLinksNoToolkit) {
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than
    // at first call.
    void* module = ::dlopen(VOKT_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(getList(&list), CKR_OK);
    // The table's 68 entries, in order, are the exported functions of the same names.
    const char* names[] = {
        "C_Initialize",
        "C_Finalize",
        "C_GetInfo",
        "C_GetFunctionList",
        "C_GetSlotList",
        "C_GetSlotInfo",
        "C_GetTokenInfo",
        "C_GetMechanismList",
        "C_GetMechanismInfo",
        "C_InitToken",
        "C_InitPIN",
        "C_SetPIN",
        "C_OpenSession",
        "C_CloseSession",
        "C_CloseAllSessions",
        "C_GetSessionInfo",
        "C_GetOperationState",
        "C_SetOperationState",
        "C_Login",
        "C_Logout",
        "C_CreateObject",
        "C_CopyObject",
        "C_DestroyObject",
        "C_GetObjectSize",
        "C_GetAttributeValue",
        "C_SetAttributeValue",
        "C_FindObjectsInit",
        "C_FindObjects",
        "C_FindObjectsFinal",
        "C_EncryptInit",
        "C_Encrypt",
        "C_EncryptUpdate",
        "C_EncryptFinal",
        "C_DecryptInit",
        "C_Decrypt",
        "C_DecryptUpdate",
        "C_DecryptFinal",
        "C_DigestInit",
        "C_Digest",
        "C_DigestUpdate",
        "C_DigestKey",
        "C_DigestFinal",
        "C_SignInit",
        "C_Sign",
        "C_SignUpdate",
        "C_SignFinal",
        "C_SignRecoverInit",
        "C_SignRecover",
        "C_VerifyInit",
        "C_Verify",
        "C_VerifyUpdate",
        "C_VerifyFinal",
        "C_VerifyRecoverInit",
        "C_VerifyRecover",
        "C_DigestEncryptUpdate",
        "C_DecryptDigestUpdate",
        "C_SignEncryptUpdate",
        "C_DecryptVerifyUpdate",
        "C_GenerateKey",
        "C_GenerateKeyPair",
        "C_WrapKey",
        "C_UnwrapKey",
        "C_DeriveKey",
        "C_SeedRandom",
        "C_GenerateRandom",
        "C_GetFunctionStatus",
        "C_CancelFunction",
        "C_WaitForSlotEvent",
    };
    // CK_FUNCTION_LIST is a 2-byte CK_VERSION followed by function pointers. On a 64-bit platform
    // 6 padding bytes align the first pointer. So 68 names times 8 bytes must equal the struct's
    // size less those 8 bytes.
    static_assert(std::size(names) * sizeof(void*) == sizeof(CK_FUNCTION_LIST) - sizeof(CK_VERSION) - 6);
    // The pointers after the version are read as one array starting at C_Initialize. This relies
    // on the layout fixed by the assertion above.
    const auto* entries = reinterpret_cast<void* const*>(&list->C_Initialize);
    std::set<std::string> expected;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // Each table entry must be the very address of the exported function of that name.
        EXPECT_EQ(entries[i], ::dlsym(module, names[i])) << names[i];
        expected.insert(names[i]);
    }
    // Nothing else is exported.
    std::set<std::string> exported;
    std::istringstream symbols(
        vokt::e2e::commandOutput(std::string("nm -D --defined-only ") + VOKT_P11_MODULE));
    for (std::string line; std::getline(symbols, line);) {
        // `nm` puts the symbol name last on each line. If a line has no space, `rfind` gives npos,
        // npos + 1 wraps to 0, and the whole line is taken.
        exported.insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(exported, expected);
    // `readelf -d` lists the NEEDED libraries, and each forbidden name is searched as a substring
    // of that whole output.
    const std::string needed = vokt::e2e::commandOutput(std::string("readelf -d ") + VOKT_P11_MODULE);
    for (const char* forbidden : {"libQt", "libssl", "libcrypto.so"}) {
        EXPECT_EQ(needed.find(forbidden), std::string::npos) << forbidden;
    }
    ::dlclose(module);
}

}  // namespace
