// GET /api/v1/logs: the log search, newest first.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "json/value.h"
#include "json/writer.h"
#include "server/params.h"
#include "server/query_handlers.h"
#include "server/query_statements.h"
#include "server/query_support.h"
#include "telemetry/records.h"

namespace server {

using telemetry::LogEntry;

namespace {

// The stored attributes of an OTLP log record; NULL (agent logs) gives none.
bool readLogAttributes(const db::Result& r, int row, int col, std::optional<json::Object>& out) {
    if (r.isNull(row, col)) return true;
    std::optional<json::Value> value = json::parse(r.text(row, col));
    if (!value) return false;
    if (value->is<json::Object>()) out = std::move(value->as<json::Object>());
    return true;
}

}  // namespace

boost::asio::awaitable<void> QueryHandlers::logs(http::Context& c) {
    const TimeWindow window = readWindow(c, base::Instant::now());
    LogSearch search;
    search.service = c.query("service");
    search.level = c.query("level");
    search.q = c.query("q");
    search.from = window.from;
    search.to = window.to;
    search.limit = parseInt(c.query("limit"), 100);
    search.withAttributes = schema.logAttributes;

    AssembledStatement s = logSearchStatement(search);
    auto run = queryOrAnswer(c, db, s.sql, std::move(s.params));
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    const std::vector<LogEntry> logs =
        readRows<LogEntry>(*r, [&](const db::Result& r, int i, LogEntry& e) {
            return r.row(i, e.Timestamp, e.Service, e.Host, e.Level, e.Message, e.Source,
                         e.ContainerID) &&
                   (!search.withAttributes || readLogAttributes(r, i, 7, e.Attributes));
        });
    c.json(200, json::object({{"count", logs.size()}, {"logs", json::list(logs)}}));
}

}  // namespace server
