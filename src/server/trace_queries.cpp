// GET /api/v1/traces (the trace search) and /api/v1/traces/:traceId (one trace's spans).
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "server/params.h"
#include "server/query_handlers.h"
#include "server/query_statements.h"
#include "server/query_support.h"
#include "telemetry/records.h"

namespace server {
namespace {

struct TraceSummary {
    int64_t durationNs = 0;
    std::string operation;
    std::string service;
    base::Instant startTime;
    std::string traceId;
};

}  // namespace
}  // namespace server

template <>
struct json::Describe<server::TraceSummary> {
    using T = server::TraceSummary;
    static constexpr auto fields = std::make_tuple(
        json::field("duration_ns", &T::durationNs), json::field("operation", &T::operation),
        json::field("service", &T::service), json::field("start_time", &T::startTime),
        json::field("trace_id", &T::traceId));
};

namespace server {

using telemetry::Span;

namespace {

constexpr std::string_view kTraceDetail =
    "\n\t\tSELECT trace_id, span_id, parent_span_id, service, operation, start_time, end_time, "
    "duration_ns, status_code, status_message, kind\n\t\t"
    "FROM spans WHERE trace_id = $1 ORDER BY start_time";

bool readSpan(const db::Result& r, int row, Span& s) {
    std::optional<std::string> parent;
    std::optional<std::string> statusMessage;
    if (!r.row(row, s.TraceID, s.SpanID, parent, s.Service, s.Operation, s.StartTime, s.EndTime,
               s.DurationNs, s.StatusCode, statusMessage, s.Kind)) {
        return false;
    }
    s.ParentSpanID = parent.value_or("");
    s.StatusMsg = statusMessage.value_or("");
    return true;
}

}  // namespace

boost::asio::awaitable<void> QueryHandlers::traces(http::Context& c) {
    const TimeWindow window = readWindow(c, base::Instant::now());
    TraceSearch search;
    search.service = c.query("service");
    search.from = window.from;
    search.to = window.to;
    search.limit = parseInt(c.query("limit"), 20);

    AssembledStatement s = traceSearchStatement(search);
    auto run = queryOrAnswer(c, db, s.sql, std::move(s.params));
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    const std::vector<TraceSummary> traces = readRows<TraceSummary>(
        *r, columns(&TraceSummary::traceId, &TraceSummary::service, &TraceSummary::operation,
                    &TraceSummary::startTime, &TraceSummary::durationNs));
    c.json(200, json::object({{"count", traces.size()}, {"traces", json::list(traces)}}));
}

boost::asio::awaitable<void> QueryHandlers::trace(http::Context& c) {
    const std::string traceId(c.param("traceId"));
    auto run = queryOrAnswer(c, db, kTraceDetail, {db::Param::text(traceId)});
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    const std::vector<Span> spans = readRows<Span>(*r, readSpan);
    if (spans.empty()) {
        c.json(404, json::object({{"error", "trace not found"}}));
        co_return;
    }
    // The end of the span that starts last, not the latest end among all spans.
    const int64_t duration = base::nanosBetween(spans.back().EndTime, spans.front().StartTime);
    const base::Instant start = spans.front().StartTime;
    c.json(200, json::object({{"duration_ns", duration},
                              {"spans", json::list(spans)},
                              {"start_time", start},
                              {"trace_id", traceId}}));
}

}  // namespace server
