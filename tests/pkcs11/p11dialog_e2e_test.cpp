// The module's real windows end to end: pkcs11-tool loads the module, which runs the real dialog
// helper (offscreen, its test input typing the PIN) against the monitor and the virtual key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/e2e_support.h"
#include "tests/support/openssl_checks.h"

namespace {

using vokt::e2e::hexOf;
using vokt::e2e::readBytes;
using vokt::openssl_checks::Bytes;
using vokt::openssl_checks::Pkey;
using vokt::openssl_checks::publicKeyOf;
using vokt::openssl_checks::verifies;
using namespace std::chrono_literals;

// Each test starts its own monitor under the virtual key in SetUp; tool() then runs pkcs11-tool
// against it with the dialog helper offscreen.
class RealWindows : public testing::Test {
  protected:
    void SetUp() override {
        vokt::e2e::MonitorOptions options;
        options.keyOptions = {"--auto-confirm", "300"};
        monitor_ = std::make_unique<vokt::e2e::MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
    }

    // pkcs11-tool with the module; its exit status.
    int tool(std::vector<std::string> args, const std::string& input) {
        // Prepends the program and the module, so callers pass only the operation's arguments.
        args.insert(args.begin(), {"/usr/bin/pkcs11-tool", "--module", VOKT_P11_MODULE});
        auto env = monitor_->clientEnv();
        env["VOKT_P11_DIALOG_HELPER"] = VOKT_DIALOG_BUNDLE "/vokt-p11-dialog";
        env["QT_QPA_PLATFORM"] = "offscreen";
        // The helper takes its keystrokes from this, so the sheet is answered without a user;
        // "cancel", for example, presses cancel.
        env["VOKT_P11_DIALOG_TEST_INPUT"] = input;
        vokt::e2e::Process host(args, env, monitor_->tempDir() + "/host.out");
        // A tool still running after 60 seconds counts as a failure and gives -1, which no exit
        // status equals.
        const auto status = host.wait(60s);
        EXPECT_TRUE(status.has_value()) << "pkcs11-tool did not finish";
        return status.value_or(-1);
    }

    std::unique_ptr<vokt::e2e::MonitorUnderKey> monitor_;
};

TEST_F(RealWindows, PinTypedIntoTheSheetSigns) {
    // pkcs11-tool takes the object id in hex, so the label's bytes are hex-encoded.
    const std::string id = hexOf("ZORV_VOKT_SIGN_RSA2048_0");
    const std::string dir = monitor_->tempDir();
    ASSERT_EQ(tool({"--read-object", "--type", "cert", "--id", id, "--output-file", dir + "/cert.der"}, ""),
              0);
    // Checking against the certificate's key ties the signature to the key that this id names.
    Pkey key = publicKeyOf(readBytes(dir + "/cert.der"));
    ASSERT_TRUE(key);

    const std::string message = "pay 42.00 to 6222 0000 1111 2222";
    std::ofstream(dir + "/data.bin") << message;
    // The PIN given here is not the one that logs in; the PIN typed into the sheet is.
    const std::vector<std::string> sign = {
        "--login", "--pin", "unused",       "--sign",          "--mechanism",   "SHA256-RSA-PKCS",
        "--id",    id,      "--input-file", dir + "/data.bin", "--output-file", dir + "/sig.bin"};
    EXPECT_EQ(tool(sign, "type:12345678,ok"), 0) << vokt::e2e::readFile(dir + "/host.out");
    const Bytes signature = readBytes(dir + "/sig.bin");
    // A 2048-bit RSA signature is 2048 / 8 = 256 bytes.
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verifies(key.get(), EVP_sha256(), Bytes(message.begin(), message.end()), signature));

    // Cancelling the sheet gives no signature.
    std::filesystem::remove(dir + "/sig.bin");
    // The first signature was removed just before, so an empty file afterwards shows that this run
    // wrote none.
    EXPECT_NE(tool(sign, "cancel"), 0);
    EXPECT_TRUE(readBytes(dir + "/sig.bin").empty());
}

}  // namespace
