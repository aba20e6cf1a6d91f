// Who is at the machine, read through sd-login from login records that this test writes: the
// test's process has a mount namespace of its own, where each test's records stand at /run/systemd.
#include "platform/logind.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventloop.h"
#include "platform/seatwatch.h"
#include "testdir.h"
#include "tests/support/login_records.h"

namespace {

using namespace std::chrono_literals;
using vokt::e2e::LoginSession;
using vokt::e2e::loginSession;

class LoginTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        private_ = vokt::e2e::privateMountNamespace(&error);
        why_ = error;
    }

    void SetUp() override {
        if (!private_) {
            GTEST_SKIP() << why_;
        }
        write({});
        std::string error;
        ASSERT_TRUE(vokt::e2e::showLoginRecords(records(), &error)) << error;
        shown_ = true;
    }

    void TearDown() override {
        if (shown_) {
            ::umount2("/run/systemd", MNT_DETACH);
        }
    }

    std::string records() const { return dir_.path() + "/systemd"; }
    void write(const std::vector<LoginSession>& sessions) {
        vokt::e2e::writeLoginRecords(records(), sessions);
    }

    static inline bool private_ = false;
    static inline std::string why_;
    TestDir dir_;
    bool shown_ = false;
};

LoginSession with(LoginSession session, void (*change)(LoginSession&)) {
    change(session);
    return session;
}

// One rule for the port, the key lock and the app: an active, local session on a seat, of class
// "user". The seat's graphical session in front is where the app shows.
TEST_F(LoginTest, OnlyAUsersActiveLocalSessionOnASeatIsSomeoneAtTheMachine) {
    constexpr uid_t kAlice = 4242;
    constexpr uid_t kBob = 4243;
    const LoginSession alice = loginSession(kAlice, "c1");
    struct Case {
        const char* what;
        std::vector<LoginSession> sessions;
        std::vector<uid_t> atMachine;
        std::optional<uid_t> seatUser;  // whose graphical session is in front on seat0
    };
    const Case cases[] = {
        {"nobody logged in", {}, {}, std::nullopt},
        {"a user's graphical session", {alice}, {kAlice}, kAlice},
        {"a greeter", {with(alice, [](LoginSession& s) { s.sessionClass = "greeter"; })}, {}, std::nullopt},
        {"a lock screen",
         {with(alice, [](LoginSession& s) { s.sessionClass = "lock-screen"; })},
         {},
         std::nullopt},
        {"a background session",
         {with(alice,
               [](LoginSession& s) {
                   s.sessionClass = "background";
                   s.seat.clear();
               })},
         {},
         std::nullopt},
        {"a remote login",
         {with(alice,
               [](LoginSession& s) {
                   s.remote = true;
                   s.seat.clear();
                   s.type = "tty";
               })},
         {},
         std::nullopt},
        {"a session switched away from, the greeter in front",
         {with(alice, [](LoginSession& s) { s.active = false; }),
          with(loginSession(kBob, "c2"), [](LoginSession& s) { s.sessionClass = "greeter"; })},
         {},
         std::nullopt},
        {"a text console", {with(alice, [](LoginSession& s) { s.type = "tty"; })}, {kAlice}, std::nullopt},
        {"two seats, two users",
         {with(loginSession(kBob, "c2"), [](LoginSession& s) { s.seat = "seat1"; }), alice},
         {kAlice, kBob},
         kAlice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.sessions);
        EXPECT_EQ(platform::usersAtMachine(), c.atMachine);
        platform::LoginSessions sessions(false);
        for (uid_t uid : {kAlice, kBob}) {
            const bool expected = std::find(c.atMachine.begin(), c.atMachine.end(), uid) != c.atMachine.end();
            EXPECT_EQ(sessions.activeLocal(uid), expected) << "uid " << uid;
        }
        const std::optional<platform::SeatSession> seat = platform::activeSeatSession();
        EXPECT_EQ(seat ? std::optional<uid_t>(seat->uid) : std::nullopt, c.seatUser);
    }
}

TEST_F(LoginTest, TheSeatsSessionGivesTheAppItsDisplay) {
    struct Case {
        const char* type;
        const char* display;
        const char* waylandDisplay;
    };
    const Case cases[] = {{"x11", ":1", ""}, {"wayland", "", "wayland-0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        LoginSession session = loginSession(4242);
        session.type = c.type;
        session.display = c.display;
        write({session});
        const std::optional<platform::SeatSession> seat = platform::activeSeatSession();
        ASSERT_TRUE(seat);
        EXPECT_EQ(seat->display, c.display);
        EXPECT_EQ(seat->waylandDisplay, c.waylandDisplay);
    }
}

// Until the watch tells, or 20 s have passed.
bool toldWithin(platform::EventLoop& loop, const int& told, int before) {
    const auto end = platform::Clock::now() + 20s;
    while (told == before && platform::Clock::now() < end) {
        loop.runFor(20ms);
    }
    return told > before;
}

// The watch looks where sd-login reads, whatever the install root: a login, a switch of the seat
// and a logout written as logind writes them are each told, and nothing else is: the records are
// watched, not looked at again every few seconds.
TEST_F(LoginTest, TheSeatWatchTellsEachChangeOfTheSessions) {
    write({});
    platform::EventLoop loop;
    int told = 0;
    platform::SeatWatch watch(loop, [&] { ++told; });
    ASSERT_TRUE(watch.watching());
    loop.runFor(6s);  // longer than a look
    EXPECT_EQ(told, 0);
    const std::vector<std::vector<LoginSession>> steps = {
        {loginSession(4242)},
        {with(loginSession(4242), [](LoginSession& s) { s.active = false; }), loginSession(4243, "c2")},
        {},
    };
    for (const auto& sessions : steps) {
        const int before = told;
        write(sessions);
        EXPECT_TRUE(toldWithin(loop, told, before));
    }
}

// Where no login manager has run yet, the records' folders are not there: the watch looks for them
// again, tells once they are there, and watches them from then on.
TEST_F(LoginTest, TheSeatWatchFindsTheRecordsOnceTheyAreThere) {
    for (const auto& folder : std::filesystem::directory_iterator(records())) {
        std::filesystem::remove_all(folder.path());
    }
    ASSERT_FALSE(std::filesystem::exists("/run/systemd/sessions"));
    platform::EventLoop loop;
    int told = 0;
    platform::SeatWatch watch(loop, [&] { ++told; });
    EXPECT_TRUE(watch.watching());
    write({loginSession(4242)});
    ASSERT_TRUE(toldWithin(loop, told, 0));
    const int found = told;
    loop.runFor(6s);  // longer than a look
    EXPECT_EQ(told, found);
    write({});
    EXPECT_TRUE(toldWithin(loop, told, found));
}

}  // namespace
