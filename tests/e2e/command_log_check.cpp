/*
 * Walks the log line by line and tracks at most one open operation. Begin and end marks open and
 * close it, and every command line is checked against it. Commands must be numbered consecutively
 * and fall inside an operation. A channel is set up by instruction 8072 answered 9000; when no
 * setup comes first, a channel is taken up from the first wrapped command. Every later command
 * must stay on that channel. When an operation ends, a newly set up channel must have a higher
 * epoch than the last new one, and, if asked, an 802A signing and a later 8032 fetch must both
 * have succeeded inside it.
 */
#include "tests/e2e/command_log_check.h"

#include <optional>
#include <set>
#include <sstream>

namespace vokt::resilience {

namespace {

// Problems past this count are dropped, not counted, so a badly broken log still gives at most 20
// lines.
constexpr std::size_t kMaxProblems = 20;

struct Open {
    bool active = false;
    int client = 0;
    int op = 0;
    long line = 0;
    std::optional<unsigned long long> epoch;  // of its channel, once set up or taken up again
    bool reused = false;                      // it went on with the channel already in place
    // signed_ is set by an 802A answered 9000. fetched is set by an 8032 answered 9000, but only
    // after signed_, so a fetch made before signing does not count.
    bool signed_ = false;
    bool fetched = false;
};

std::string name(int client, int op) {
    return "client " + std::to_string(client) + " op " + std::to_string(op);
}

}  // namespace

CommandLogReport checkCommandLog(const std::string& log, bool expectSigning) {
    CommandLogReport report;
    auto problem = [&](long line, const std::string& what) {
        if (report.problems.size() < kMaxProblems) {
            report.problems.push_back("line " + std::to_string(line) + ": " + what);
        }
    };
    Open open;  // the operation under way, when active
    std::optional<unsigned long long> lastSequence;
    std::optional<unsigned long long> lastEpoch;  // of the previous operation's channel
    // Holds every (client, op) ever begun, so a repeated begin is caught even after the first one
    // ended.
    std::set<std::pair<int, int>> seen;

    std::istringstream in(log);
    long number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        std::istringstream words(text);
        std::string kind;
        words >> kind;
        if (kind == "begin" || kind == "end") {
            int client = -1;
            int op = -1;
            // Only the client and op are read; the trailing pid is ignored.
            if (!(words >> client >> op)) {
                problem(number, "malformed mark: " + text);
                continue;
            }
            if (kind == "begin") {
                // The nested begin is reported and then replaces the open operation. The earlier
                // one is then neither counted nor reported as never ended.
                if (open.active) {
                    problem(number, name(client, op) + " began inside " + name(open.client, open.op));
                }
                if (!seen.insert({client, op}).second) {
                    problem(number, name(client, op) + " began twice");
                }
                open = Open{true, client, op, number, std::nullopt, false, false, false};
                continue;
            }
            // On a mismatched end the open operation is dropped as well, so the commands that
            // follow are reported as outside any operation.
            if (!open.active || open.client != client || open.op != op) {
                problem(number, name(client, op) + " ended but was not the operation under way");
                open = Open{};
                continue;
            }
            if (!open.epoch) {
                problem(number, name(client, op) + " set up no channel");
            } else if (!open.reused) {
                // Example: if the last new channel had epoch 5, a new channel with epoch 5 or 4 is
                // a problem. Taken-up channels neither face this check nor move lastEpoch.
                if (lastEpoch && *open.epoch <= *lastEpoch) {
                    problem(number, name(client, op) + " set up a channel older than the last one");
                }
                lastEpoch = open.epoch;
            }
            if (expectSigning && !(open.signed_ && open.fetched)) {
                problem(number, name(client, op) + " has no signature made and fetched inside it");
            }
            ++report.operations;
            report.opsOf[client].push_back(op);
            open = Open{};
            continue;
        }
        if (kind != "cmd") {
            problem(number, "unknown line: " + text);
            continue;
        }
        unsigned long long sequence = 0;
        unsigned long long epoch = 0;
        std::string wrapped;
        std::string header;
        std::size_t length = 0;
        std::string word;
        // The header must be 8 characters (CLA INS P1 P2); the status word is compared as text.
        if (!(words >> sequence >> epoch >> wrapped >> header >> length >> word) || header.size() != 8) {
            problem(number, "malformed command line: " + text);
            continue;
        }
        ++report.commands;
        // Example: sequence 7 after 5 is reported as a jump from 5 to 7. Sequence is checked and
        // recorded before the inside-operation test, so stray commands still keep the numbering
        // going.
        if (lastSequence && sequence != *lastSequence + 1) {
            problem(number, "command sequence jumps from " + std::to_string(*lastSequence) + " to " +
                                std::to_string(sequence));
        }
        lastSequence = sequence;
        if (!open.active) {
            problem(number, "command " + header + " outside any operation");
            continue;
        }
        // The first four characters are CLA and INS.
        const std::string instruction = header.substr(0, 4);
        if (instruction == "8072" && word == "9000") {
            if (open.epoch) {
                problem(number, name(open.client, open.op) + " set up a second channel");
            }
            // A second setup is reported, but its epoch still replaces the first.
            open.epoch = epoch;
        } else if (open.epoch && epoch != *open.epoch) {
            problem(number, "command " + header + " of " + name(open.client, open.op) + " on channel " +
                                std::to_string(epoch) + ", not its own " + std::to_string(*open.epoch));
        } else if (!open.epoch && wrapped == "w") {
            // A client that keeps its session goes on with the key's channel when its probe gets
            // through (the session key derives from the key and the monitor, so it is the same for
            // every client); from then on the operation must stay on that channel.
            open.epoch = epoch;
            open.reused = true;
        }
        if (instruction == "802A" && word == "9000") {
            open.signed_ = true;
        }
        if (instruction == "8032" && word == "9000" && open.signed_) {
            open.fetched = true;
        }
    }
    // Only the last operation can be left open, because each begin replaces any earlier open one.
    if (open.active) {
        problem(open.line, name(open.client, open.op) + " never ended");
    }
    return report;
}

}  // namespace vokt::resilience
