// The log check of the load test must see interleaving where there is some, or the load test proves
// nothing: logs with each kind of fault, and a clean one.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/command_log_check.h"

namespace {

using vokt::resilience::checkCommandLog;

// One clean operation of client c, number n, on channel epoch e, starting at sequence s.
std::string operation(int c, int n, int e, int s) {
    auto cmd = [&](int offset, int epoch, const char* kind, const char* header, const char* word) {
        return "cmd " + std::to_string(s + offset) + " " + std::to_string(epoch) + " " + kind + " " + header +
               " 5 " + word + "\n";
    };
    const std::string mark = " " + std::to_string(c) + " " + std::to_string(n) + " 100\n";
    return "begin" + mark + cmd(0, e - 1, "p", "80710002", "9000") + cmd(1, e, "p", "80720000", "9000") +
           cmd(2, e, "w", "802AFF9A", "9000") + cmd(3, e, "w", "80320000", "9000") + "end" + mark;
}

// An operation of client c, number n, that goes on with the key's channel of epoch e.
std::string reusingOperation(int c, int n, int e, int s) {
    const std::string mark = " " + std::to_string(c) + " " + std::to_string(n) + " 100\n";
    const std::string on = " " + std::to_string(e) + " w ";
    return "begin" + mark + "cmd " + std::to_string(s) + on + "00840000 5 9000\ncmd " +
           std::to_string(s + 1) + on + "802AFF9A 49 9000\ncmd " + std::to_string(s + 2) + on +
           "80320000 5 9000\nend" + mark;
}

TEST(CommandLogCheck, CleanLogsPass) {
    const std::string logs[] = {
        operation(0, 0, 1, 1) + operation(1, 0, 2, 5) + operation(0, 1, 3, 9),
        operation(1, 0, 1, 1) + operation(0, 0, 2, 5) + reusingOperation(0, 1, 2, 9),
    };
    for (const std::string& log : logs) {
        const auto report = checkCommandLog(log, true);
        EXPECT_TRUE(report.problems.empty()) << report.problems.front() << "\n" << log;
        EXPECT_EQ(report.operations, 3);
        EXPECT_EQ(report.opsOf.at(0), (std::vector<int>{0, 1}));
    }
}

TEST(CommandLogCheck, EachFaultIsFound) {
    const std::string a = operation(0, 0, 1, 1);
    const std::string b = operation(1, 0, 2, 5);
    struct Case {
        const char* fault;
        std::string log;
        const char* expected;  // part of the first problem
    };
    const Case cases[] = {
        {"an operation inside another", "begin 0 0 1\nbegin 1 0 2\nend 1 0 2\nend 0 0 1\n", "began inside"},
        {"a command between operations", a + "cmd 5 1 w 80320000 5 9000\n" + operation(1, 0, 2, 6),
         "outside any operation"},
        {"a command on another operation's channel",
         "begin 0 0 1\ncmd 1 1 p 80720000 133 9000\ncmd 2 2 w 00B00000 5 9000\nend 0 0 1\n", "not its own"},
        {"a lost command line", a + operation(1, 0, 2, 6), "sequence jumps"},
        {"an operation that sets up an old channel", a + operation(1, 0, 1, 5), "older than the last one"},
        {"a channel set up under an operation that went on with the one in place",
         a + "begin 1 0 2\ncmd 5 1 w 00840000 5 9000\ncmd 6 2 w 802AFF9A 49 9000\nend 1 0 2\n",
         "not its own"},
        {"an operation without a signature", "begin 0 0 1\ncmd 1 1 p 80720000 133 9000\nend 0 0 1\n",
         "no signature"},
        {"an operation never ended", a + "begin 1 0 2\n", "never ended"},
        {"an end of another operation", "begin 0 0 1\nend 1 0 2\n", "not the operation under way"},
        {"the same operation twice", a + b + operation(0, 0, 3, 9), "began twice"},
    };
    for (const Case& c : cases) {
        const auto report = checkCommandLog(c.log, true);
        ASSERT_FALSE(report.problems.empty()) << c.fault;
        EXPECT_NE(report.problems.front().find(c.expected), std::string::npos)
            << c.fault << ": " << report.problems.front();
    }
}

}  // namespace
