// The shared write path of ingested batches and its outage answer.
#include "telemetry/batch_writer.h"

#include "base/log.h"
#include "json/value.h"

namespace telemetry {

boost::asio::awaitable<WriteOutcome> writeBatch(db::Database& db, db::CopyBatch rows,
                                                const char* logPrefix) {
    WriteOutcome outcome;
    if (rows.rows.empty()) co_return outcome;
    auto write = db.copyRows(std::move(rows));
    const std::vector<db::Result> results = co_await std::move(write);
    for (size_t i = 0; i < results.size(); ++i) {
        const db::Result& r = results[i];
        if (r.ok()) {
            ++outcome.saved;
            continue;
        }
        // A refusal for now (a full disk, a shutting-down server) is no fault of the row:
        // the whole batch is to be sent again, like one the database did not answer.
        if (r.unreachable() || r.refusedForNow()) {
            if (!outcome.unreachable) base::log::printf("%s%s", logPrefix, r.error().c_str());
            outcome.unreachable = true;
            continue;
        }
        base::log::printf("%s%s", logPrefix, r.error().c_str());
        if (outcome.refused.empty()) outcome.firstError = r.error();
        outcome.refused.push_back(i);
    }
    co_return outcome;
}

void answerDatabaseUnavailable(http::Context& c) {
    c.setHeader("Retry-After", kRetryAfterSeconds);
    c.json(503, json::object({{"error", kDatabaseUnavailable}}));
}

}  // namespace telemetry
