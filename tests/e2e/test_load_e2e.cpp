// Many processes share one key: eight clients, each running complete key operations through the
// key-device facade under the key lock, against one monitor and one virtual key that confirms every
// signature at once. Every operation must succeed, every signature verify (the client checks it with
// OpenSSL against the certificate), and the key must have seen the operations one after another.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/e2e/command_log_check.h"
#include "tests/e2e/key_rig.h"

namespace {

using std::chrono::milliseconds;
using vokt::resilience::KeyClient;
using vokt::resilience::KeyRig;

constexpr int kClients = 8;
constexpr int kOperations = 200;
// Far above what the run needs on two cores; only a wedged run reaches it.
constexpr int kRunBoundSeconds = 600;

TEST(KeyLoadE2E, EightClientsShareTheKeyWithoutInterleaving) {
    KeyRig rig({{"--auto-confirm", "0"}});
    ASSERT_TRUE(rig.ready()) << rig.error();

    std::vector<std::unique_ptr<KeyClient>> clients;
    for (int id = 0; id < kClients; ++id) {
        std::vector<std::string> args = {"--ops",         std::to_string(kOperations),
                                         "--max-seconds", std::to_string(kRunBoundSeconds),
                                         "--poll-ms",     "5"};
        // Half the clients keep their key session between operations, as a long-running app does:
        // their next open probes the channel they set up, which another client has usually replaced.
        if (id % 2 == 1) {
            args.push_back("--keep-open");
        }
        clients.push_back(rig.startClient(id, args));
    }
    for (int id = 0; id < kClients; ++id) {
        auto status = clients[id]->wait(std::chrono::seconds(kRunBoundSeconds + 10));
        EXPECT_TRUE(vokt::resilience::exitedWith(status, 0))
            << "client " << id << ": " << vokt::resilience::describeStatus(status) << "\n"
            << clients[id]->output();
        int ok = 0;
        for (const auto& line : clients[id]->opLines()) {
            ok += line.ok() ? 1 : 0;
        }
        EXPECT_EQ(ok, kOperations) << "client " << id;
    }
    EXPECT_TRUE(rig.running()) << rig.output();

    auto report = vokt::resilience::checkCommandLog(rig.commandLog(), true);
    for (const std::string& problem : report.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_EQ(report.operations, kClients * kOperations);
    for (int id = 0; id < kClients; ++id) {
        std::vector<int> expected(kOperations);
        for (int n = 0; n < kOperations; ++n) {
            expected[n] = n;
        }
        EXPECT_EQ(report.opsOf[id], expected) << "client " << id << " as the key saw it";
    }
    RecordProperty("commands", static_cast<int>(report.commands));
}

}  // namespace
