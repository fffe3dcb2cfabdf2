// The standard logger: one line per message on standard error, prefixed with the local
// date and time ("2006/01/02 15:04:05 "). printf-style; fatal lines end the process.
#pragma once

namespace base::log {

void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base::log
