// The agents' ingestion handlers: metric samples, log records and spans, each batch stored
// as one row per item through the shared batch writer.
#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "server/ingest_batches.h"
#include "server/ingest_handlers.h"
#include "telemetry/batch_writer.h"
#include "telemetry/rows.h"

namespace server {

namespace {

constexpr std::string_view kTouchAgent =
    "UPDATE agents SET last_seen = NOW(), status = 'active' WHERE hostname = $1";

template <class Batch>
bool decodeBatch(http::Context& c, Batch& batch) {
    if (auto err = c.decodeBody(batch)) {
        c.json(400, json::object({{"error", *err}}));
        return false;
    }
    return true;
}

// Writes the rows and answers {"count": N, "status": "received"}, N counting every row sent,
// stored or refused; an outage answers 503 instead, so that agents keep the batch and retry.
// True when the batch reached the database.
boost::asio::awaitable<bool> storeAndAnswer(http::Context& c, db::Database& db, db::CopyBatch rows,
                                            const char* logPrefix) {
    const size_t count = rows.rows.size();
    auto write = telemetry::writeBatch(db, std::move(rows), logPrefix);
    const telemetry::WriteOutcome outcome = co_await std::move(write);
    if (outcome.unreachable) {
        telemetry::answerDatabaseUnavailable(c);
        co_return false;
    }
    c.json(200, json::object({{"count", count}, {"status", "received"}}));
    co_return true;
}

}  // namespace

boost::asio::awaitable<void> IngestHandlers::metrics(http::Context& c) {
    MetricBatch batch;
    if (!decodeBatch(c, batch)) co_return;
    auto store =
        storeAndAnswer(c, db, telemetry::metricRows(batch.metrics), "Error inserting metric: ");
    if (co_await std::move(store) && !batch.metrics.empty()) {
        // Whether or not the first sample was stored; the outcome changes nothing.
        auto touch = db.exec(kTouchAgent, {db::Param::text(batch.metrics.front().Host)});
        co_await std::move(touch);
    }
}

boost::asio::awaitable<void> IngestHandlers::logs(http::Context& c) {
    LogBatch batch;
    if (!decodeBatch(c, batch)) co_return;
    auto store = storeAndAnswer(c, db, telemetry::logRows(batch.logs), "Error inserting log: ");
    co_await std::move(store);
}

boost::asio::awaitable<void> IngestHandlers::traces(http::Context& c) {
    SpanBatch batch;
    if (!decodeBatch(c, batch)) co_return;
    auto store = storeAndAnswer(c, db, telemetry::spanRows(batch.spans), "Error inserting span: ");
    co_await std::move(store);
}

}  // namespace server
