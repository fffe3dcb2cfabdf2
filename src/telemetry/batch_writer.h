// The one write path of ingested batches, shared by the agents' routes and every OTLP
// receiver: one COPY, row by row when the database refuses it, each refused row logged and
// skipped; and the answer when the database cannot be reached at all, which tells senders to
// keep the batch and send it again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "db/database.h"
#include "http/context.h"

namespace telemetry {

struct WriteOutcome {
    size_t saved = 0;
    // The database could not be reached, did not answer in time or refused the batch for
    // now (Result::refusedForNow): nothing may be acknowledged.
    bool unreachable = false;
    // Rows the database refused, by index in the batch, and the first refusal's text.
    std::vector<size_t> refused;
    std::string firstError;
};

// Writes `rows` (nothing at all for an empty batch). Logs "<logPrefix><error>" for every
// refused row, and once when the database is unreachable (every row would carry the same
// connection error) or refuses the batch for now. `logPrefix` must outlive the call.
boost::asio::awaitable<WriteOutcome> writeBatch(db::Database& db, db::CopyBatch rows,
                                                const char* logPrefix);

inline constexpr const char* kDatabaseUnavailable = "Database unavailable";
// Seconds a sender should wait before it sends the batch again.
inline constexpr const char* kRetryAfterSeconds = "5";

// 503 {"error": "Database unavailable"} with Retry-After.
void answerDatabaseUnavailable(http::Context& c);

}  // namespace telemetry
