/* Preloaded into a host by the tests: what the process sends to syslog is appended, one line per
 * message, to the file VOKT_SYSLOG_CAPTURE instead (the test machine has no journal to read). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void capture(const char* format, va_list args) {
    const char* path = getenv("VOKT_SYSLOG_CAPTURE");
    if (path == NULL) {
        return;
    }
    char line[2048];
    int n = vsnprintf(line, sizeof line - 1, format, args);
    if (n < 0) {
        return;
    }
    if ((size_t)n > sizeof line - 2) {
        n = (int)(sizeof line - 2);
    }
    line[n++] = '\n';
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t written = write(fd, line, (size_t)n);
        (void)written;
        close(fd);
    }
}

void vsyslog(int priority, const char* format, va_list args) {
    (void)priority;
    capture(format, args);
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
    (void)flag;
    vsyslog(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
    (void)flag;
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}
