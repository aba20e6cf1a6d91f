// Reads the virtual key's command log with the clients' operation marks in it and says whether the
// key saw the operations one after another: every command inside exactly one operation, no
// operation begun inside another, each operation on a channel of its own.
//
// Lines: "cmd <sequence> <epoch> <w|p> <CLA INS P1 P2 as hex> <length> <status word as hex>" from the
// key; "begin <client> <op> <pid>" and "end <client> <op> <pid>" from the clients.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vokt::resilience {

struct CommandLogReport {
    std::vector<std::string> problems;      // empty when the log shows no interleaving
    int operations = 0;                     // complete begin..end pairs
    long commands = 0;                      // command lines
    std::map<int, std::vector<int>> opsOf;  // client -> its operation numbers, in log order
};

// `expectSigning`: every operation must have signed and fetched its signature inside its bracket.
CommandLogReport checkCommandLog(const std::string& log, bool expectSigning);

}  // namespace vokt::resilience
