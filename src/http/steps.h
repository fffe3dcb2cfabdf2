// The three outermost steps of every request: panic recovery, the request log and CORS,
// and the framework's error handler.
#pragma once

#include <memory>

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
    static RequestLogOptions fromEnvironment();
};
// "${time} ${status} ${method} ${path} ${latency}\n" to standard output under a lock; the
// time text is refreshed every 500 ms by a clock task on the reactor that runs
// startRequestLogClock.
Step requestLogStep(RequestLogOptions options);

// Allow-Origin "*", Vary: Origin; OPTIONS answered at once with 204.
Step corsStep();

}  // namespace http
