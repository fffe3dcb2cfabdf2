// GET /api/v1/logs: the log search, newest first.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "server/json_column.h"
#include "server/params.h"
#include "server/query_handlers.h"
#include "server/query_statements.h"
#include "server/query_support.h"
#include "server/search_params.h"
#include "telemetry/records.h"

namespace server {

using telemetry::LogEntry;

boost::asio::awaitable<void> QueryHandlers::logs(http::Context& c) {
    const TimeWindow window = readWindow(c, base::Instant::now());
    LogSearch search;
    search.service = c.query("service");
    search.level = c.query("level");
    search.q = c.query("q");
    search.from = window.from;
    search.to = window.to;
    // A missing or unreadable limit, such as "ten", becomes 100; parseInt itself sets no bounds on
    // a number it can read.
    search.limit = parseInt(c.query("limit"), 100);
    // This flag also steers readLog below, so the statement's columns and the reader have to
    // follow the same value.
    search.withAttributes = schema.logAttributes;
    if (ParameterError e = readLogFilters(c, search)) {
        c.json(400, json::object({{"error", *e}}));
        co_return;
    }

    AssembledStatement s = logSearchStatement(search);
    // The stored attributes of an OTLP log record; NULL (agent logs) gives none.
    const auto readLog = [&](const db::Result& r, int i, LogEntry& e) {
        // The seven fields fill columns 0 to 6 in this order, which puts the attributes at column
        // 7. The flag is tested first so that column 7 is not touched when it was not asked for.
        return r.row(i, e.Timestamp, e.Service, e.Host, e.Level, e.Message, e.Source,
                     e.ContainerID) &&
               (!search.withAttributes || readJsonObject(r, i, 7, e.Attributes));
    };
    // readLog holds `search` by reference; that works because this coroutine's frame, which owns
    // both, stays alive until the awaited answer is finished.
    co_await answerRows<LogEntry>(c, db, std::move(s), "logs", search.limit, readLog);
}

}  // namespace server
