// The three outermost steps of every request: panic recovery, the request log and CORS,
// and the framework's error handler. The three are head steps (see headStep).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/context.h"

namespace http {

// Status from the error, text/plain; charset=utf-8, the error's text as body; response
// headers already set stay.
void handleError(Context& c, const Error& e);

// Catches any exception escaping later steps and hands it to the error handler as a 500
// with the exception's text. No stack trace.
Step recoverStep();

struct RequestLogOptions {
    bool colors;  // false when TERM=dumb, NO_COLOR=1 or stdout is not a terminal
    int fd = 1;   // where the lines go (standard output)
    // The options for standard output, given the values of TERM and NO_COLOR.
    static RequestLogOptions forStandardOutput(std::string_view term, std::string_view noColor);
};
// Hands a pending error to handleError, then logs
// "${time} ${status} ${method} ${path} ${latency}\n" (not for an abandoned request: the
// framework's own answers go unlogged). A thread of the step (it lives as long
// as the step and its copies do, and writes what is left when it goes) writes the lines in
// batches of whole lines under the process-wide output lock, so that no request waits on
// the output, and refreshes the cached time text every 500 ms.
Step requestLogStep(RequestLogOptions options);

// The request-log line without its trailing newline (exposed for tests): `clock` is the
// "HH:MM:SS" text, latency in nanoseconds.
std::string formatRequestLogLine(std::string_view clock, int status, std::string_view method,
                                 std::string_view path, int64_t latencyNanos, bool colors);

// Allow-Origin "*", Vary: Origin; OPTIONS answered at once with 204.
Step corsStep();

}  // namespace http
