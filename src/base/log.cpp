// The process-wide diagnostic logger. Each line is built in full and handed to the kernel in
// a single write so that lines from concurrent threads never mix.
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace base::log {

namespace {

// Built on first use, so a line logged while another file's statics are still being set up finds
// the lock ready.
std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

std::string formatLine(const char* format, va_list args) {
    // Twenty is the prefix's exact length (10 + 1 + 8 + 1); the terminator of snprintf lands on
    // the string's own, hence size() + 1.
    std::string line(20, '\0');  // "2006/01/02 15:04:05 "
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    if (localtime_r(&ts.tv_sec, &tm) == nullptr) tm = {};
    std::snprintf(line.data(), line.size() + 1, "%04d/%02d/%02d %02d:%02d:%02d ",
                  (tm.tm_year + 1900) % 10000, (tm.tm_mon + 1) % 100, tm.tm_mday % 100,
                  tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);

    // Measuring uses up a va_list, so it runs on a copy and leaves `args` for the second pass that
    // writes the text.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed > 0) {
        const size_t prefix = line.size();
        line.resize(prefix + static_cast<size_t>(needed));
        std::vsnprintf(line.data() + prefix, static_cast<size_t>(needed) + 1, format, args);
    }
    if (line.back() != '\n') line.push_back('\n');
    return line;
}

// The lock is held over the whole loop, so the rest of a partly written line follows before
// another thread's line. Any error but EINTR drops what is left.
void writeLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(outputLock());
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = formatLine(format, args);
    va_end(args);
    writeLine(line);
}

void fatalf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = formatLine(format, args);
    va_end(args);
    writeLine(line);
    // _exit runs no atexit handlers or static destructors, so threads still running don't meet
    // destroyed globals.
    _exit(1);
}

}  // namespace base::log
