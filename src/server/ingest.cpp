// The agents' ingestion handlers: metric samples, log records and spans, each batch stored
// as one row per item.
#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "server/ingest_outcome.h"
#include "server/ingest_statements.h"
#include "server/server.h"
#include "server/telemetry.h"

namespace server {

namespace {

json::Value received(size_t count) {
    return json::object({{"count", count}, {"status", "received"}});
}

// An outage answers 503 rather than "received", so that agents keep the batch and retry.
json::Value databaseUnavailable() { return json::object({{"error", "Database unavailable"}}); }

}  // namespace

boost::asio::awaitable<void> Server::ingestMetrics(http::Context& c) {
    MetricBatch batch;
    if (auto err = c.decodeBody(batch)) {
        c.json(400, json::object({{"error", *err}}));
        co_return;
    }
    if (batch.metrics.empty()) {
        c.json(200, received(0));
        co_return;
    }
    auto write = db.copyRows(metricRows(batch.metrics));
    const std::vector<db::Result> results = co_await std::move(write);
    if (reportWrite(results, "Error inserting metric: ").unreachable) {
        c.json(503, databaseUnavailable());
        co_return;
    }
    // Whether or not the first sample was stored; the outcome changes nothing.
    auto touch = db.exec(kTouchAgent, {db::Param::text(batch.metrics.front().Host)});
    co_await std::move(touch);
    c.json(200, received(batch.metrics.size()));
}

boost::asio::awaitable<void> Server::ingestLogs(http::Context& c) {
    LogBatch batch;
    if (auto err = c.decodeBody(batch)) {
        c.json(400, json::object({{"error", *err}}));
        co_return;
    }
    if (batch.logs.empty()) {
        c.json(200, received(0));
        co_return;
    }
    auto write = db.copyRows(logRows(batch.logs));
    const std::vector<db::Result> results = co_await std::move(write);
    if (reportWrite(results, "Error inserting log: ").unreachable) {
        c.json(503, databaseUnavailable());
        co_return;
    }
    c.json(200, received(batch.logs.size()));
}

boost::asio::awaitable<void> Server::ingestTraces(http::Context& c) {
    SpanBatch batch;
    if (auto err = c.decodeBody(batch)) {
        c.json(400, json::object({{"error", *err}}));
        co_return;
    }
    if (batch.spans.empty()) {
        c.json(200, received(0));
        co_return;
    }
    auto write = db.copyRows(spanRows(batch.spans));
    const std::vector<db::Result> results = co_await std::move(write);
    if (reportWrite(results, "Error inserting span: ").unreachable) {
        c.json(503, databaseUnavailable());
        co_return;
    }
    c.json(200, received(batch.spans.size()));
}

}  // namespace server
