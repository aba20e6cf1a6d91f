/*
 * Formats printf-style reports into one fixed buffer, prefixed with the program name unless stderr
 * is the journal stream that $JOURNAL_STREAM names, and writes them to stderr. setProgram sets the
 * prefix and reads the journal's identity under the same mutex that report holds while it builds
 * the prefix. The level is a separate atomic. printable escapes outside text before it reaches a
 * report.
 */
#include "platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/files.h"

namespace platform::log {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_programMutex;
std::string g_program;

// The journal's stream that systemd connected this process to, as $JOURNAL_STREAM names it
// ("<device>:<inode>").
std::optional<FileId> g_journal;

// Accepts only "<number>:<number>" with nothing after it: with "8:1234x", %n stops before the 'x'
// and the value is refused.
std::optional<FileId> journalStream() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) {
        return std::nullopt;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int used = 0;
    if (std::sscanf(value, "%llu:%llu%n", &device, &inode, &used) != 2 || value[used] != '\0') {
        return std::nullopt;
    }
    return FileId{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

// The journal names the program on each line itself; a terminal or a file does not.
bool stderrIsTheJournal() {
    struct stat st {};
    // Called under g_programMutex. stderr is checked again on every report, so a stderr that no
    // longer matches the journal gets the prefix back.
    return g_journal && fstat(STDERR_FILENO, &st) == 0 && FileId::of(st) == *g_journal;
}

void report(const char* format, va_list args) {
    char line[4096];
    std::size_t used = 0;
    {
        std::lock_guard<std::mutex> lock(g_programMutex);
        if (!g_program.empty() && !stderrIsTheJournal()) {
            // snprintf returns the length it wanted, so a name that does not fit is clamped to the
            // buffer, leaving vsnprintf room for just its terminator.
            used = static_cast<std::size_t>(std::snprintf(line, sizeof line, "%s: ", g_program.c_str()));
            used = std::min(used, sizeof line - 1);
        }
    }
    int n = std::vsnprintf(line + used, sizeof line - used, format, args);
    if (n < 0) {
        return;
    }
    // Clamped to 4094 so the newline fits: a 5000-byte report ends at byte 4094 with '\n', 4095
    // bytes in all.
    used = std::min(used + static_cast<std::size_t>(n), sizeof line - 2);
    line[used++] = '\n';
    // Kept so that a caller logging right after a failed call still sees that call's errno.
    int saved = errno;
    for (std::size_t done = 0; done < used;) {
        ssize_t w = ::write(STDERR_FILENO, line + done, used - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    errno = saved;
}

}  // namespace

void setProgram(std::string_view program) {
    std::lock_guard<std::mutex> lock(g_programMutex);
    g_program = program;
    g_journal = journalStream();
}

void setLevel(Level level) {
    g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool enabled(Level level) {
    return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
}

void detail(const char* format, ...) {
    if (!enabled(Level::Detail)) {
        return;
    }
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
}

std::string printable(std::string_view text, std::size_t limit) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    std::size_t n = std::min(text.size(), limit);
    out.reserve(n + 8);
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so input text can never pass for an escape: a newline
        // becomes \x0a.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

}  // namespace platform::log
