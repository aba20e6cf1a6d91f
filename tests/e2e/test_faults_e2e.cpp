// Faults on the key path: the key pulled out in the middle of an operation, the monitor killed and
// started again under running clients, a client killed while it holds the key lock, and clients that
// connect to the port and never finish their request. After each, every operation either succeeds or
// fails with a clear result code, and none hangs: every wait here is bounded, and every client bounds
// its own run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keyaccess/portprotocol.h"
#include "tests/e2e/key_rig.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vokt::resilience::ClientLine;
using vokt::resilience::describeStatus;
using vokt::resilience::exitedWith;
using vokt::resilience::KeyClient;
using vokt::resilience::KeyRig;

// What an operation may fail with while the key or the monitor is away: the exchange with the key
// failed (0x1100), the monitor refused or did not answer (0xFFF0), the monitor lists no key, or the
// list could not be had (no monitor, or no reply).
const std::set<std::string> kCleanFailures = {"0x1100", "0xFFF0", "no-key", "list-failed"};

long long monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long number(const ClientLine& line, const std::string& field) {
    const std::string text = line.field(field);
    return text.empty() ? -1 : std::stoll(text);
}

void expectCleanFailures(const KeyClient& client, const std::string& who) {
    for (const ClientLine& line : client.opLines()) {
        if (!line.ok()) {
            EXPECT_TRUE(kCleanFailures.count(line.field("code")))
                << who << ": op " << line.words[1] << " failed at " << line.field("stage") << " with "
                << line.field("code");
        }
    }
}

// Ends a client that runs until its stop file appears; its exit status.
std::optional<int> stopClient(KeyClient& client, const std::string& stopFile) {
    ::close(::creat(stopFile.c_str(), 0600));
    return client.wait(seconds(40));
}

// Clients that run operations until the stop file appears, failures tolerated, `maxSeconds` at
// the most; the last keeps its channel open, so that its next open probes the channel it kept.
std::vector<std::unique_ptr<KeyClient>> startLoopingClients(KeyRig& rig,
                                                            int count,
                                                            const std::string& stop,
                                                            const std::string& maxSeconds) {
    std::vector<std::unique_ptr<KeyClient>> clients;
    for (int id = 0; id < count; ++id) {
        std::vector<std::string> args = {"--ops",      "0",  "--stop-file",   stop,       "--tolerant",
                                         "--pause-ms", "20", "--max-seconds", maxSeconds, "--poll-ms",
                                         "5"};
        if (id == count - 1) {
            args.push_back("--keep-open");
        }
        clients.push_back(rig.startClient(id, args));
    }
    return clients;
}

// Stops them; each must end with status 0, having failed only in the clean ways.
void stopLoopingClients(const std::vector<std::unique_ptr<KeyClient>>& clients, const std::string& stop) {
    for (std::size_t id = 0; id < clients.size(); ++id) {
        auto status = stopClient(*clients[id], stop);
        EXPECT_TRUE(exitedWith(status, 0)) << "client " << id << ": " << describeStatus(status) << "\n"
                                           << clients[id]->output();
        expectCleanFailures(*clients[id], "client " + std::to_string(id));
    }
}

// ---- the key pulled out ------------------------------------------------------------------------

struct UnplugCase {
    const char* during;
    std::vector<std::string> clientArgs;  // how the client's first operation reaches that point
    const char* waitLine;                 // the client's line that says it is there
    const char* failingStage;             // where the first operation must fail
    // Plug the key in again only once the monitor has handled its removal (it lists no key), rather
    // than at once, within the monitor's wait after a removal.
    bool replugAfterRemoval;
};

void PrintTo(const UnplugCase& c, std::ostream* out) {
    *out << c.during;
}

class UnplugE2E : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(UnplugE2E, TheNextOperationAfterReplugSucceedsWithTheNewHandle) {
    const UnplugCase& c = GetParam();
    KeyRig rig;  // no auto-confirm: a signature waits until this test confirms it
    ASSERT_TRUE(rig.ready()) << rig.error();
    const std::string stop = rig.dir() + "/stop";
    std::vector<std::string> args = {"--ops",      "0",   "--stop-file",   stop, "--tolerant",
                                     "--pause-ms", "100", "--max-seconds", "90"};
    args.insert(args.end(), c.clientArgs.begin(), c.clientArgs.end());
    auto client = rig.startClient(1, args);

    ASSERT_TRUE(client->waitForLine(c.waitLine, seconds(20))) << client->output();
    if (std::string(c.waitLine) == "waiting confirm") {
        ASSERT_TRUE(vokt::e2e::waitFor([&] { return rig.statusField("pending") == "sign"; }, seconds(10)));
    }
    ASSERT_EQ(rig.control("unplug"), "ok unplugged");
    ASSERT_TRUE(client->waitForLine("op 0 ", seconds(20))) << "the operation under way never ended\n"
                                                           << client->output();
    const ClientLine first = client->opLines().front();
    EXPECT_FALSE(first.ok());
    EXPECT_EQ(first.field("stage"), c.failingStage) << client->output();
    EXPECT_TRUE(kCleanFailures.count(first.field("code"))) << first.field("code");
    const std::string oldHandle = first.field("handle");

    // While the key is out, operations keep failing cleanly (and quickly: the client pauses 100 ms).
    ASSERT_TRUE(client->waitForLine("op 2 ", seconds(20))) << client->output();
    if (c.replugAfterRemoval) {
        ASSERT_TRUE(vokt::e2e::waitFor(
            [&] {
                const auto ops = client->opLines();
                return !ops.empty() && ops.back().field("code") == "no-key";
            },
            seconds(20)))
            << client->output();
    }
    ASSERT_EQ(rig.control("plug").rfind("ok plugged", 0), 0u);

    auto succeeded = [&] {
        for (const ClientLine& line : client->opLines()) {
            if (line.ok()) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(rig.confirmUntil(succeeded, seconds(30))) << client->output();
    auto status = stopClient(*client, stop);
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status) << "\n" << client->output();

    bool sawSuccess = false;
    for (const ClientLine& line : client->opLines()) {
        if (line.ok()) {
            EXPECT_NE(line.field("handle"), oldHandle)
                << "a success on the handle of the key that was pulled out";
            sawSuccess = true;
        } else {
            // Once one operation has succeeded on the new key, every later one does.
            EXPECT_FALSE(sawSuccess) << "op " << line.words[1] << " failed after the key was back\n"
                                     << client->output();
        }
    }
    expectCleanFailures(*client, "client");
    // Pulling the key out cost no PIN try and left nothing waiting on the key.
    EXPECT_EQ(rig.statusField("pin-tries"), "10");
    EXPECT_EQ(rig.statusField("pending"), "none");
    EXPECT_TRUE(rig.running()) << rig.output();
}

INSTANTIATE_TEST_SUITE_P(
    During,
    UnplugE2E,
    ::testing::Values(UnplugCase{"certificate-read", {"--repeat", "cert"}, "repeating cert", "cert", false},
                      UnplugCase{"pin-verification", {"--repeat", "pin"}, "repeating pin", "pin", true},
                      UnplugCase{"signature", {}, "waiting confirm", "confirm", false},
                      UnplugCase{"signature-replug-later", {}, "waiting confirm", "confirm", true}),
    [](const auto& info) {
        std::string name = info.param.during;
        for (char& ch : name) {
            ch = ch == '-' ? '_' : ch;
        }
        return name;
    });

// Pulled out and put back again and again under several clients, at once or after the monitor has
// noticed, at whatever point of their traffic that falls.
TEST(UnplugUnderLoadE2E, EveryReplugBringsAllClientsBack) {
    KeyRig rig({{"--auto-confirm", "0"}});
    ASSERT_TRUE(rig.ready()) << rig.error();
    constexpr int kClients = 3;
    constexpr int kCycles = 4;
    const std::string stop = rig.dir() + "/stop";
    const auto clients = startLoopingClients(rig, kClients, stop, "240");
    auto allSucceededSince = [&](long long since) {
        for (const auto& client : clients) {
            bool ok = false;
            for (const ClientLine& line : client->opLines()) {
                ok = ok || (line.ok() && number(line, "start") >= since);
            }
            if (!ok) {
                return false;
            }
        }
        return true;
    };
    // Whether a client was told there is no key (the monitor has handled the removal) since `since`.
    auto toldNoKeySince = [&](long long since) {
        for (const auto& client : clients) {
            for (const ClientLine& line : client->opLines()) {
                if (line.field("code") == "no-key" && number(line, "start") >= since) {
                    return true;
                }
            }
        }
        return false;
    };
    ASSERT_TRUE(vokt::e2e::waitFor([&] { return allSucceededSince(0); }, seconds(30)));
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::this_thread::sleep_for(milliseconds(37 * (cycle % 5)));
        ASSERT_EQ(rig.control("unplug"), "ok unplugged") << "cycle " << cycle;
        const long long unplugged = monotonicMs();
        if (cycle % 2 == 0) {
            std::this_thread::sleep_for(milliseconds(100));  // back while the removal may be under way
        } else {
            ASSERT_TRUE(vokt::e2e::waitFor([&] { return toldNoKeySince(unplugged); }, seconds(30)))
                << "cycle " << cycle << ": the monitor never listed the key as gone\n"
                << clients[0]->output();
        }
        ASSERT_EQ(rig.control("plug").rfind("ok plugged", 0), 0u) << "cycle " << cycle;
        const long long plugged = monotonicMs();
        ASSERT_TRUE(vokt::e2e::waitFor([&] { return allSucceededSince(plugged); }, seconds(30)))
            << "cycle " << cycle << ": not every client works again\n"
            << clients[0]->output();
    }
    stopLoopingClients(clients, stop);
    EXPECT_EQ(rig.statusField("pin-tries"), "10");
    EXPECT_TRUE(rig.running()) << rig.output();
}

// ---- the monitor killed and started again ------------------------------------------------------

TEST(MonitorRestartE2E, ClientsFailCleanlyWhileItIsGoneAndWorkAfter) {
    KeyRig rig({{"--auto-confirm", "0"}});
    ASSERT_TRUE(rig.ready()) << rig.error();
    constexpr int kClients = 3;
    constexpr int kCycles = 3;
    const std::string stop = rig.dir() + "/stop";
    const auto clients = startLoopingClients(rig, kClients, stop, "120");
    // Counts lines of each client: successes (and failures) that started after `since`.
    auto each = [&](bool ok, long long since, int atLeast) {
        for (const auto& client : clients) {
            int n = 0;
            for (const ClientLine& line : client->opLines()) {
                n += (line.ok() == ok && number(line, "start") >= since) ? 1 : 0;
            }
            if (n < atLeast) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(vokt::e2e::waitFor([&] { return each(true, 0, 3); }, seconds(30)));

    // Each kill lands at another point of the clients' traffic: between exchanges, in the middle of
    // one, during a USB transfer to the key.
    std::vector<std::pair<long long, long long>> outages;  // from the kill to the restart
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const pid_t oldMonitor = rig.monitorPid();
        ASSERT_TRUE(rig.killMonitorAndHold()) << "the monitor did not go";
        const long long killed = monotonicMs();
        // Kept down for a while, so that clients meet a missing monitor, not only one that just died.
        std::this_thread::sleep_for(milliseconds(cycle == 0 ? 1500 : 300));
        ASSERT_TRUE(vokt::e2e::waitFor([&] { return each(false, killed, 3); }, seconds(20)))
            << "clients did not fail while the monitor was gone\n"
            << clients[0]->output();
        const long long restarting = monotonicMs();
        outages.emplace_back(killed, restarting);
        ASSERT_TRUE(rig.restartMonitor()) << rig.output();
        EXPECT_NE(rig.monitorPid(), oldMonitor);
        ASSERT_TRUE(vokt::e2e::waitFor([&] { return each(true, restarting, 3); }, seconds(30)))
            << "clients did not work again after restart " << cycle << "\n"
            << clients[0]->output() << "\nmonitor and key:\n"
            << rig.output();
    }

    stopLoopingClients(clients, stop);
    for (int id = 0; id < kClients; ++id) {
        for (const ClientLine& line : clients[id]->opLines()) {
            for (const auto& [killed, restarting] : outages) {
                // No operation can succeed while there is no monitor.
                if (number(line, "start") >= killed && number(line, "end") <= restarting) {
                    EXPECT_FALSE(line.ok()) << "client " << id << " op " << line.words[1];
                }
            }
        }
    }
    EXPECT_TRUE(rig.running()) << rig.output();
}

// The monitor killed and started again while a client holds the key lock: the new monitor keeps the
// lock file as it stands, so the hold stays good and no second client gets the lock meanwhile.
TEST(MonitorRestartE2E, AHoldOutlivesTheMonitorsRestartAndNoOneElseTakesTheLockMeanwhile) {
    KeyRig rig({{"--auto-confirm", "0"}});
    ASSERT_TRUE(rig.ready()) << rig.error();
    struct stat before {};
    ASSERT_EQ(stat(rig.lockPath().c_str(), &before), 0);
    auto holder = rig.startClient(1, {"--ops", "1", "--hold", "lock", "--max-seconds", "120"});
    ASSERT_TRUE(holder->waitForLine("holding lock", seconds(20))) << holder->output();

    ASSERT_TRUE(rig.killMonitorAndHold()) << "the monitor did not go";
    ASSERT_TRUE(rig.restartMonitor()) << rig.output();
    struct stat after {};
    ASSERT_EQ(stat(rig.lockPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the restarted monitor made another lock file";

    auto second = rig.startClient(2, {"--ops", "1", "--lock-bound", "3000", "--max-seconds", "60"});
    auto status = second->wait(seconds(30));
    EXPECT_TRUE(exitedWith(status, 3))
        << "a second client took the lock while the first held it: " << describeStatus(status) << "\n"
        << second->output();

    holder->kill(SIGKILL);
    holder->wait(seconds(10));
    auto third = rig.startClient(3, {"--ops", "1", "--lock-bound", "20000", "--max-seconds", "60"});
    status = third->wait(seconds(60));
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status) << "\n" << third->output() << rig.output();
    EXPECT_TRUE(rig.running()) << rig.output();
}

// ---- a client killed while it holds the key lock -----------------------------------------------

struct KilledHolderCase {
    const char* stage;  // where the killed client holds the lock
};

void PrintTo(const KilledHolderCase& c, std::ostream* out) {
    *out << c.stage;
}

class KilledLockHolderE2E : public ::testing::TestWithParam<KilledHolderCase> {};

TEST_P(KilledLockHolderE2E, TheNextClientGetsTheLockAndTheKeyAtOnce) {
    const std::string stage = GetParam().stage;
    KeyRig rig;  // no auto-confirm: the holder's signature stays waiting on the key
    ASSERT_TRUE(rig.ready()) << rig.error();

    auto holder = rig.startClient(1, {"--ops", "1", "--hold", stage, "--max-seconds", "60"});
    ASSERT_TRUE(holder->waitForLine("holding " + stage, seconds(20))) << holder->output();
    if (stage == "confirm") {
        ASSERT_EQ(rig.statusField("pending"), "sign");
    }
    auto next = rig.startClient(2, {"--ops", "1", "--max-seconds", "60", "--poll-ms", "20"});
    // It waits for the holder: no operation of its own gets under way.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_TRUE(next->opLines().empty()) << next->output();

    holder->kill(SIGKILL);
    auto holderStatus = holder->wait(seconds(10));
    ASSERT_TRUE(holderStatus && WIFSIGNALED(*holderStatus)) << describeStatus(holderStatus);
    const long long killed = monotonicMs();

    ASSERT_TRUE(rig.confirmUntil([&] { return !next->opLines().empty(); }, seconds(30))) << next->output();
    auto status = next->wait(seconds(10));
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status) << "\n" << next->output();
    const auto ops = next->opLines();
    ASSERT_EQ(ops.size(), 1u) << next->output();
    EXPECT_TRUE(ops[0].ok()) << next->output();
    // The lock came free with the holder's death (the kernel drops the dead holder's lock), not at
    // the end of the lock's wait (kKeyLockWait, minutes): the bound leaves room for a loaded machine.
    const long long locked = number(ops[0], "start") + number(ops[0], "lock-ms");
    EXPECT_LT(locked - killed, 30000) << next->output();
    // The signature the next client got verified against its own data (the client checks), so it
    // was not the killed holder's; and nothing is left waiting on the key.
    EXPECT_EQ(rig.statusField("pending"), "none");
    EXPECT_TRUE(rig.running()) << rig.output();
}

INSTANTIATE_TEST_SUITE_P(Holding,
                         KilledLockHolderE2E,
                         ::testing::Values(KilledHolderCase{"pin"}, KilledHolderCase{"confirm"}),
                         [](const auto& info) { return std::string(info.param.stage); });

// ---- clients that never finish their request ---------------------------------------------------

// Keeps connections to the port open that send nothing, or a fragment, for as long as it lives.
class Stallers {
  public:
    using Fragment = std::function<std::vector<std::uint8_t>(int round)>;

    Stallers(std::string path, Fragment fragment) : path_(std::move(path)), fragment_(std::move(fragment)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Stallers() {
        stop_ = true;
        thread_.join();
        for (int fd : open_) {
            ::close(fd);
        }
    }
    int rounds() const { return rounds_; }

  private:
    void run() {
        for (int round = 0; !stop_; ++round) {
            // Twenty silent connections at any time; the monitor drops each after its stall time.
            while (open_.size() >= 20) {
                ::close(open_.front());
                open_.erase(open_.begin());
            }
            const int fd = vokt::e2e::portConnect(path_);
            if (fd >= 0) {
                open_.push_back(fd);
            }
            if (fragment_) {
                const int sender = vokt::e2e::portConnect(path_);
                if (sender >= 0) {
                    const auto bytes = fragment_(round);
                    ::send(sender, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    ::close(sender);
                }
            }
            rounds_ = round + 1;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    std::string path_;
    Fragment fragment_;
    std::vector<int> open_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

std::vector<std::uint8_t> withId(std::uint32_t id, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> packet;
    packet.reserve(4 + body.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        packet.push_back(static_cast<std::uint8_t>(id >> shift));
    }
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

std::vector<std::unique_ptr<KeyClient>> runClients(KeyRig& rig,
                                                   const std::vector<std::string>& args,
                                                   int count) {
    std::vector<std::unique_ptr<KeyClient>> clients;
    for (int id = 0; id < count; ++id) {
        clients.push_back(rig.startClient(id, args));
    }
    return clients;
}

TEST(StalledClientsE2E, SilentConnectionsAndCutPacketsDoNotStopOtherClients) {
    KeyRig rig({{"--auto-confirm", "0"}});
    ASSERT_TRUE(rig.ready()) << rig.error();
    {
        // Fragments that never amount to a request: cut inside the message id, or a message that is
        // not one of the port's. They leave the monitor's handshake state alone, so every operation
        // of the real clients must succeed.
        Stallers stallers(rig.portPath(), [](int round) {
            if (round % 2 == 0) {
                return std::vector<std::uint8_t>{0x95, 0x57};
            }
            return withId(0x95574405, std::vector<std::uint8_t>(8, 0x30));
        });
        auto clients = runClients(rig, {"--ops", "15", "--max-seconds", "120", "--poll-ms", "5"}, 3);
        for (std::size_t id = 0; id < clients.size(); ++id) {
            auto status = clients[id]->wait(seconds(130));
            EXPECT_TRUE(exitedWith(status, 0)) << "client " << id << ": " << describeStatus(status) << "\n"
                                               << clients[id]->output();
        }
        EXPECT_GT(stallers.rounds(), 20);
    }
    EXPECT_TRUE(rig.running()) << rig.output();
}

TEST(StalledClientsE2E, HalvesOfRealRequestsCostAtMostCleanFailures) {
    KeyRig rig({{"--auto-confirm", "0"}});
    ASSERT_TRUE(rig.ready()) << rig.error();
    const std::string stop = rig.dir() + "/stop";
    {
        // The first half of a handshake, of a transmit: the monitor refuses them, but like any request
        // they use up the one handshake in force, which may be another client's (the port has one
        // handshake state for all). That client's exchange then fails, cleanly.
        Stallers stallers(rig.portPath(), [](int round) {
            if (round % 2 == 0) {
                return withId(kMsgHandshake, std::vector<std::uint8_t>(8, 0x11));
            }
            return withId(kMsgTransmit, {'0', '0', '0', '0'});
        });
        auto clients = runClients(
            rig, {"--ops", "0", "--stop-file", stop, "--tolerant", "--max-seconds", "120", "--poll-ms", "5"},
            3);
        ASSERT_TRUE(vokt::e2e::waitFor(
            [&] {
                for (const auto& client : clients) {
                    if (client->opLines().size() < 10) {
                        return false;
                    }
                }
                return true;
            },
            seconds(90)));
        for (std::size_t id = 0; id < clients.size(); ++id) {
            auto status = stopClient(*clients[id], stop);
            EXPECT_TRUE(exitedWith(status, 0)) << "client " << id << ": " << describeStatus(status) << "\n"
                                               << clients[id]->output();
            expectCleanFailures(*clients[id], "client " + std::to_string(id));
        }
    }
    // With the cut requests gone, every operation succeeds again.
    auto after = runClients(rig, {"--ops", "5", "--max-seconds", "60", "--poll-ms", "5"}, 2);
    for (std::size_t id = 0; id < after.size(); ++id) {
        auto status = after[id]->wait(seconds(70));
        EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status) << "\n" << after[id]->output();
    }
    EXPECT_TRUE(rig.running()) << rig.output();
}

}  // namespace
