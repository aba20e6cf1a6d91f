// One line in the system journal (syslog, the user facility) for what a user of a host could not be
// asked. The module runs inside other programs, whose standard error nobody reads. A line never
// carries a PIN or the data to sign.
#pragma once

namespace p11 {

// printf-style; the line is prefixed with the module's name. The host's own syslog settings (its
// openlog) are left as they are.
void journal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace p11
