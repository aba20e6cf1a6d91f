// Who is at the machine, read through sd-login from login records that this test writes: the
// test's process has a mount namespace of its own, where each test's records stand at /run/systemd.
#include "platform/logind.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
        std::vector<uid_t> graphical;   // who has a graphical session, in front or not
    };
    const Case cases[] = {
        {"nobody logged in", {}, {}, std::nullopt, {}},
        {"a user's graphical session", {alice}, {kAlice}, kAlice, {kAlice}},
        {"a greeter",
         {with(alice, [](LoginSession& s) { s.sessionClass = "greeter"; })},
         {},
         std::nullopt,
         {}},
        {"a lock screen",
         {with(alice, [](LoginSession& s) { s.sessionClass = "lock-screen"; })},
         {},
         std::nullopt,
         {}},
        {"a background session",
         {with(alice,
               [](LoginSession& s) {
                   s.sessionClass = "background";
                   s.seat.clear();
               })},
         {},
         std::nullopt,
         {}},
        {"a remote login",
         {with(alice,
               [](LoginSession& s) {
                   s.remote = true;
                   s.seat.clear();
                   s.type = "tty";
               })},
         {},
         std::nullopt,
         {}},
        {"a session switched away from, the greeter in front",
         {with(alice, [](LoginSession& s) { s.active = false; }),
          with(loginSession(kBob, "c2"), [](LoginSession& s) { s.sessionClass = "greeter"; })},
         {},
         std::nullopt,
         {kAlice}},
        {"a text console",
         {with(alice, [](LoginSession& s) { s.type = "tty"; })},
         {kAlice},
         std::nullopt,
         {}},
        {"a graphical session switched away from, another user's text console in front",
         {with(alice, [](LoginSession& s) { s.active = false; }), with(loginSession(kBob, "c2"),
                                                                       [](LoginSession& s) {
                                                                           s.type = "tty";
                                                                           s.display.clear();
                                                                       })},
         {kBob},
         std::nullopt,
         {kAlice}},
        {"two seats, two users",
         {with(loginSession(kBob, "c2"), [](LoginSession& s) { s.seat = "seat1"; }), alice},
         {kAlice, kBob},
         kAlice,
         {kAlice, kBob}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.sessions);
        EXPECT_EQ(platform::usersAtMachine(), c.atMachine);
        platform::LoginSessions sessions([] { return false; });
        for (uid_t uid : {kAlice, kBob}) {
            const bool expected = std::find(c.atMachine.begin(), c.atMachine.end(), uid) != c.atMachine.end();
            EXPECT_EQ(sessions.activeLocal(uid), expected) << "uid " << uid;
        }
        const std::optional<platform::SeatSession> seat = platform::activeSeatSession();
        EXPECT_EQ(seat ? std::optional<uid_t>(seat->uid) : std::nullopt, c.seatUser);
        EXPECT_EQ(platform::graphicalSessionUsers(), c.graphical);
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

// Answers are kept only while the sessions' owner says so (while its watch tells every change).
TEST_F(LoginTest, AnswersAreKeptOnlyWhileAsked) {
    constexpr uid_t kAlice = 4242;
    bool keep = true;
    platform::LoginSessions sessions([&keep] { return keep; });
    write({loginSession(kAlice)});
    EXPECT_TRUE(sessions.activeLocal(kAlice));
    write({});
    EXPECT_TRUE(sessions.activeLocal(kAlice)) << "kept until forgotten";
    keep = false;
    EXPECT_FALSE(sessions.activeLocal(kAlice)) << "kept although no longer asked to";
    write({loginSession(kAlice)});
    EXPECT_TRUE(sessions.activeLocal(kAlice));
}

// Until `done` holds, or 20 s have passed.
bool within20s(platform::EventLoop& loop, const std::function<bool()>& done) {
    const auto end = platform::Clock::now() + 20s;
    while (!done() && platform::Clock::now() < end) {
        loop.runFor(20ms);
    }
    return done();
}

// Until the watch tells, or 20 s have passed.
bool toldWithin(platform::EventLoop& loop, const int& told, int before) {
    return within20s(loop, [&] { return told > before; });
}

// The watch looks where sd-login reads, whatever the install root: a login, a switch of the seat
// and a logout written as logind writes them are each told, and nothing else is: the records are
// watched, not looked at again every few seconds. So also where the machines' folder, which only a
// machine manager makes, is missing.
TEST_F(LoginTest, TheSeatWatchTellsEachChangeOfTheSessions) {
    for (const bool machines : {true, false}) {
        SCOPED_TRACE(machines ? "beside the machines' folder" : "without the machines' folder");
        write({});
        if (!machines) {
            std::filesystem::remove_all(records() + "/machines");
        }
        platform::EventLoop loop;
        int told = 0;
        platform::Clock::time_point lastTold;
        platform::SeatWatch watch(loop, [&] {
            ++told;
            lastTold = platform::Clock::now();
        });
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
            const auto written = platform::Clock::now();
            write(sessions);
            EXPECT_TRUE(toldWithin(loop, told, before));
            if (sessions.size() == 1) {
                std::printf("a new session told after %.1f ms\n",
                            std::chrono::duration<double, std::milli>(lastTold - written).count());
            }
        }
    }
}

// Where the records cannot be watched (no login manager has run yet, so their folders are not
// there; one of them missing; one that is no folder, as a watch that fails for another reason),
// the watch says so and looks for them again; the look that can watch them is told, the watch says
// so, and tells each change from then on, no longer each look.
TEST_F(LoginTest, TheSeatWatchSaysWhetherItWatchesAndWatchesOnceItCan) {
    const struct {
        const char* what;
        std::vector<std::string> missing;
        std::string notAFolder;
    } cases[] = {
        {"no login manager has run", {"seats", "sessions", "users", "machines"}, {}},
        {"the users' folder missing", {"users"}, {}},
        {"the sessions' folder a file", {}, "sessions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write({});
        for (const std::string& folder : c.missing) {
            std::filesystem::remove_all(records() + "/" + folder);
        }
        if (!c.notAFolder.empty()) {
            std::filesystem::remove_all(records() + "/" + c.notAFolder);
            std::ofstream(records() + "/" + c.notAFolder) << "x";
        }
        platform::EventLoop loop;
        int told = 0;
        platform::SeatWatch watch(loop, [&] { ++told; });
        EXPECT_FALSE(watch.watching());
        if (!c.notAFolder.empty()) {
            std::filesystem::remove(records() + "/" + c.notAFolder);
        }
        write({loginSession(4242)});
        ASSERT_TRUE(within20s(loop, [&] { return watch.watching(); }));
        const int found = told;
        EXPECT_GE(found, 1) << "the look that found them is told";
        loop.runFor(6s);  // longer than a look
        EXPECT_EQ(told, found);
        write({});
        EXPECT_TRUE(toldWithin(loop, told, found));
    }
}

// A folder of the records that goes away while watched ends the watch: the watch says so, and
// watches again once the folder is back.
TEST_F(LoginTest, TheSeatWatchSaysWhenAFolderOfTheRecordsWentAway) {
    write({loginSession(4242)});
    platform::EventLoop loop;
    int told = 0;
    platform::SeatWatch watch(loop, [&] { ++told; });
    ASSERT_TRUE(watch.watching());
    std::filesystem::remove_all(records() + "/users");
    ASSERT_TRUE(within20s(loop, [&] { return !watch.watching(); }));
    write({});
    ASSERT_TRUE(within20s(loop, [&] { return watch.watching(); }));
    const int found = told;
    write({loginSession(4242)});
    EXPECT_TRUE(toldWithin(loop, told, found));
}

}  // namespace
