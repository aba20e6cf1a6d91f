/* Stands where the module's dialog helper would: records who ran it and the names in its
 * environment in <its path>.ran, and ends at once, as a helper that cannot show its window does. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    (void)argc;
    char path[4096];
    snprintf(path, sizeof path, "%s.ran", argv[0]);
    FILE* record = fopen(path, "a");
    if (record == NULL) {
        return 1;
    }
    const int shadow = open("/etc/shadow", O_RDONLY);
    fprintf(record, "ruid %d euid %d /etc/shadow %s\nenv", (int)getuid(), (int)geteuid(),
            shadow >= 0 ? "opened" : "refused");
    for (char** entry = environ; *entry != NULL; ++entry) {
        const char* equals = strchr(*entry, '=');
        fprintf(record, " %.*s", equals == NULL ? (int)strlen(*entry) : (int)(equals - *entry), *entry);
    }
    fprintf(record, "\n");
    fclose(record);
    return 0;
}
