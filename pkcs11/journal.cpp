/*
 * Formats a printf-style message into a 1024-byte buffer, cutting longer text, and logs it to
 * syslog as a user-facility warning.
 */
#include "pkcs11/journal.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace p11 {

void journal(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // A negative count means the formatting failed, so nothing is logged.
    if (n < 0) {
        return;
    }
    syslog(LOG_USER | LOG_WARNING, "VOKTP11_ZORV: %s", line);
}

}  // namespace p11
