// The query handlers: metric series and names, log search, trace search and detail, the
// service list and the dashboard overview. Rows that cannot be read are skipped; a
// statement that fails answers 500 with the database's text.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "db/database.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/writer.h"
#include "server/database_error.h"
#include "server/params.h"
#include "server/query_statements.h"
#include "server/server.h"
#include "telemetry/records.h"

namespace server {
namespace {

// Each handler turns a request into one or more SQL reads and a JSON answer. The usual path is to
// read the query parameters, bind them as statement parameters, await the result, answer the
// database error and stop if it failed, then copy the readable rows into records for the JSON
// writer. The handlers change no member state; what they share is the database handle and the
// schema flag saying whether logs have attributes. The context is used again after the await, so
// it must outlive the coroutine.
struct MetricPoint {
    base::Instant timestamp;
    double value = 0;
};

struct TraceSummary {
    int64_t durationNs = 0;
    std::string operation;
    std::string service;
    base::Instant startTime;
    std::string traceId;
};

}  // namespace
}  // namespace server

// Specialized outside namespace server because the template belongs to json, and ahead of the
// handlers because a specialization must be declared before the first use that would instantiate
// it.
template <>
struct json::Describe<server::MetricPoint> {
    using T = server::MetricPoint;
    static constexpr auto fields =
        std::make_tuple(json::field("timestamp", &T::timestamp), json::field("value", &T::value));
};

template <>
struct json::Describe<server::TraceSummary> {
    using T = server::TraceSummary;
    // The JSON keys are tied to members here, independently of the column order, which queryTraces
    // follows when it reads a row.
    static constexpr auto fields = std::make_tuple(
        json::field("duration_ns", &T::durationNs), json::field("operation", &T::operation),
        json::field("service", &T::service), json::field("start_time", &T::startTime),
        json::field("trace_id", &T::traceId));
};

namespace server {

using telemetry::LogEntry;
using telemetry::Span;

namespace {

// The LL suffix makes the product 64-bit: 3,600,000,000,000 does not fit in 32 bits.
constexpr int64_t kHourNanos = 3600LL * 1'000'000'000;

// Both ends of the window are inclusive. With ascending order the limit keeps the earliest 1000
// points, so a window holding 1500 leaves out its newest 500.
constexpr std::string_view kMetricSeries =
    "\n\t\tSELECT timestamp, value FROM metrics\n\t\t"
    "WHERE service = $1 AND name = $2 AND timestamp >= $3 AND timestamp <= $4\n\t\t"
    "ORDER BY timestamp ASC\n\t\tLIMIT 1000";
constexpr std::string_view kMetricNames = "SELECT DISTINCT name FROM metrics ORDER BY name";
// getTrace depends on this text twice: it reads the columns in this order, and it takes the first
// and last rows as the earliest and latest starting spans.
constexpr std::string_view kTraceDetail =
    "\n\t\tSELECT trace_id, span_id, parent_span_id, service, operation, start_time, end_time, "
    "duration_ns, status_code, status_message, kind\n\t\t"
    "FROM spans WHERE trace_id = $1 ORDER BY start_time";
// UNION drops duplicates across both tables, so a service with metrics and spans is listed once;
// the ORDER BY sorts the combined list.
constexpr std::string_view kServices =
    "SELECT DISTINCT service FROM metrics UNION SELECT DISTINCT service FROM spans ORDER BY "
    "service";
constexpr std::string_view kCountAgents = "SELECT COUNT(*) FROM agents";
constexpr std::string_view kCountActiveAgents =
    "SELECT COUNT(*) FROM agents WHERE status = 'active'";
constexpr std::string_view kCountFiringAlerts =
    "SELECT COUNT(*) FROM alerts WHERE status = 'firing'";
// Counts services with metrics only, so the figure can be lower than the length of the getServices
// list, which also takes services from spans.
constexpr std::string_view kCountMetricServices = "SELECT COUNT(DISTINCT service) FROM metrics";

// An empty value counts as absent: "service=" gives the default just as leaving it out does.
std::string queryOr(const http::Context& c, std::string_view name, std::string_view def) {
    std::string v = c.query(name);
    return v.empty() ? std::string(def) : v;
}

// The stored attributes of an OTLP log record; NULL (agent logs) gives none.
bool readLogAttributes(const db::Result& r, int row, int col, std::optional<json::Object>& out) {
    if (r.isNull(row, col)) return true;
    std::optional<json::Value> value = json::parse(r.text(row, col));
    // False tells queryLogs to drop the whole record, since its attributes are not valid JSON.
    if (!value) return false;
    // Valid JSON of another kind, such as a list or a number, leaves `out` unset but still returns
    // true, so the record is kept without attributes.
    if (value->is<json::Object>()) out = std::move(value->as<json::Object>());
    return true;
}

// A column of texts, one per readable row.
std::vector<std::string> readTexts(const db::Result& r) {
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i) {
        std::string s;
        if (r.row(i, s)) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

boost::asio::awaitable<void> Server::queryMetrics(http::Context& c) {
    const std::string service = queryOr(c, "service", "system");
    const std::string name = queryOr(c, "name", "cpu.usage_percent");
    // One reading of the clock serves both ends, so the default window is exactly an hour and
    // durations in `from` and `to` count back from the same instant.
    const base::Instant now = base::Instant::now();
    const base::Instant from = parseTime(c.query("from"), now.plusNanos(-kHourNanos), now);
    const base::Instant to = parseTime(c.query("to"), now, now);

    // The order fixes the numbering: service is $1, name $2, and the window $3 and $4.
    std::vector<db::Param> params{db::Param::text(service), db::Param::text(name),
                                  db::Param::timestamptz(from), db::Param::timestamptz(to)};
    auto op = db.query(kMetricSeries, std::move(params));
    const db::Result r = co_await std::move(op);
    if (!r.ok()) co_return answerDatabaseError(c, r);

    std::vector<MetricPoint> points;
    for (int i = 0; i < r.rows(); ++i) {
        MetricPoint p;
        if (r.row(i, p.timestamp, p.value)) points.push_back(p);
    }
    // The count is of points in the answer, so it leaves out skipped rows and never differs from
    // the length of the list.
    c.json(200, json::object({{"count", points.size()}, {"metrics", json::list(points)}}));
}

boost::asio::awaitable<void> Server::getMetricNames(http::Context& c) {
    auto op = db.query(kMetricNames);
    const db::Result r = co_await std::move(op);
    if (!r.ok()) co_return answerDatabaseError(c, r);
    c.json(200, json::object({{"names", json::list(readTexts(r))}}));
}

boost::asio::awaitable<void> Server::queryLogs(http::Context& c) {
    const base::Instant now = base::Instant::now();
    LogSearch search;
    search.service = c.query("service");
    search.level = c.query("level");
    search.q = c.query("q");
    search.from = parseTime(c.query("from"), now.plusNanos(-kHourNanos), now);
    search.to = parseTime(c.query("to"), now, now);
    search.limit = parseInt(c.query("limit"), 100);
    // Decides the shape of the statement as well as how rows are read below; both must use the
    // same value, or column 7 would be read from a result that lacks it.
    search.withAttributes = schema.logAttributes;

    AssembledStatement s = logSearchStatement(search);
    auto op = db.query(s.sql, std::move(s.params));
    const db::Result r = co_await std::move(op);
    if (!r.ok()) co_return answerDatabaseError(c, r);

    std::vector<LogEntry> logs;
    for (int i = 0; i < r.rows(); ++i) {
        LogEntry e;
        if (!r.row(i, e.Timestamp, e.Service, e.Host, e.Level, e.Message, e.Source, e.ContainerID))
            continue;
        // The seven columns read above are 0 to 6, so the attributes, selected last, are column 7.
        if (search.withAttributes && !readLogAttributes(r, i, 7, e.Attributes)) continue;
        logs.push_back(std::move(e));
    }
    c.json(200, json::object({{"count", logs.size()}, {"logs", json::list(logs)}}));
}

boost::asio::awaitable<void> Server::queryTraces(http::Context& c) {
    const base::Instant now = base::Instant::now();
    // Only the service, window and limit are set here. The other filters keep their defaults,
    // which add no conditions to the statement.
    TraceSearch search;
    search.service = c.query("service");
    search.from = parseTime(c.query("from"), now.plusNanos(-kHourNanos), now);
    search.to = parseTime(c.query("to"), now, now);
    search.limit = parseInt(c.query("limit"), 20);

    AssembledStatement s = traceSearchStatement(search);
    auto op = db.query(s.sql, std::move(s.params));
    const db::Result r = co_await std::move(op);
    if (!r.ok()) co_return answerDatabaseError(c, r);

    std::vector<TraceSummary> traces;
    for (int i = 0; i < r.rows(); ++i) {
        TraceSummary t;
        // The arguments follow the select list: trace, service, operation, earliest start, longest
        // duration. A trace seen in two services gives two rows, so the count below is of rows,
        // not of distinct traces.
        if (r.row(i, t.traceId, t.service, t.operation, t.startTime, t.durationNs)) {
            traces.push_back(std::move(t));
        }
    }
    c.json(200, json::object({{"count", traces.size()}, {"traces", json::list(traces)}}));
}

boost::asio::awaitable<void> Server::getTrace(http::Context& c) {
    // Held as a string of its own because it is needed again in the answer, after the await.
    const std::string traceId(c.param("traceId"));
    std::vector<db::Param> params{db::Param::text(traceId)};
    auto op = db.query(kTraceDetail, std::move(params));
    const db::Result r = co_await std::move(op);
    if (!r.ok()) co_return answerDatabaseError(c, r);

    std::vector<Span> spans;
    for (int i = 0; i < r.rows(); ++i) {
        Span s;
        // The parent and the status message are read as optionals so that a NULL column can be
        // told apart; both become empty strings in the span.
        std::optional<std::string> parent;
        std::optional<std::string> statusMessage;
        if (!r.row(i, s.TraceID, s.SpanID, parent, s.Service, s.Operation, s.StartTime, s.EndTime,
                   s.DurationNs, s.StatusCode, statusMessage, s.Kind)) {
            continue;
        }
        s.ParentSpanID = parent.value_or("");
        s.StatusMsg = statusMessage.value_or("");
        spans.push_back(std::move(s));
    }
    // Must come before front() and back(), which are undefined on an empty vector. A trace whose
    // rows were all unreadable is answered as not found too.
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

boost::asio::awaitable<void> Server::getServices(http::Context& c) {
    auto op = db.query(kServices);
    const db::Result r = co_await std::move(op);
    if (!r.ok()) co_return answerDatabaseError(c, r);
    c.json(200, json::object({{"services", json::list(readTexts(r))}}));
}

boost::asio::awaitable<void> Server::getDashboardOverview(http::Context& c) {
    const base::Instant timestamp = base::Instant::now();
    // An outage must not read as an empty fleet, so any failed count fails the answer.
    int64_t counts[4] = {0, 0, 0, 0};
    // The positions are matched by hand with the answer below: 0 all agents, 1 active agents, 2
    // firing alerts, 3 services. Reordering one side means changing the other.
    const std::string_view statements[4] = {kCountAgents, kCountActiveAgents, kCountFiringAlerts,
                                            kCountMetricServices};
    // The counts run one after another as separate statements, so changes between them can show:
    // an agent added after the first count may appear as active but not in the total.
    for (int i = 0; i < 4; ++i) {
        auto op = db.query(statements[i]);
        const db::Result r = co_await std::move(op);
        // Leaves the handler at the first failure, so the remaining statements are not run and
        // only one answer is written.
        if (!r.ok()) co_return answerDatabaseError(c, r);
        int64_t n = 0;
        if (r.rows() > 0 && r.row(0, n)) counts[i] = n;
    }
    c.json(200,
           json::object({{"agents", json::object({{"active", counts[1]}, {"total", counts[0]}})},
                         {"alerts", json::object({{"firing", counts[2]}})},
                         {"services", json::object({{"count", counts[3]}})},
                         {"timestamp", timestamp}}));
}

}  // namespace server
