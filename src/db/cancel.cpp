#include "db/cancel.h"

#include <libpq-fe.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace db {

namespace {

// A server that accepts connections but never answers keeps each request's thread waiting.
// Past this many, statements are left to end with their connection, which is closed anyway.
constexpr int kMaxCancelsInFlight = 8;
std::atomic<int> cancelsInFlight{0};

}  // namespace

void cancelInBackground(PGconn* conn) {
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) return;
    if (cancelsInFlight.fetch_add(1) >= kMaxCancelsInFlight) {
        cancelsInFlight.fetch_sub(1);
        PQfreeCancel(cancel);
        return;
    }
    try {
        std::thread([cancel] {
            char error[256];
            PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
            cancelsInFlight.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        cancelsInFlight.fetch_sub(1);
        PQfreeCancel(cancel);
    }
}

}  // namespace db
