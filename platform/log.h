// One-line reports of a daemon on stderr (the journal under systemd).
//
// Each report is written with a single write(), so lines from several threads never interleave. Text
// that comes from outside (file contents, peers, device strings) goes through `printable` first: a
// hostile or broken value can neither forge a line nor flood the journal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { Info = 0, Detail = 1 };

// The prefix of every line ("<program>: ") and how much is reported; Info by default. Where stderr
// is the journal's stream that systemd named in $JOURNAL_STREAM (read here), which names the
// program on each line itself, the prefix is left out.
void setProgram(std::string_view program);
void setLevel(Level level);
bool enabled(Level level);

// printf-style; a report longer than a few KiB is cut.
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void detail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` with every byte outside printable ASCII (and the backslash) written as \xNN, cut after
// `limit` input bytes with "..." appended.
std::string printable(std::string_view text, std::size_t limit = 120);

}  // namespace platform::log
