// GET /api/v1/traces (the trace search) and /api/v1/traces/:traceId (one trace's spans).
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/unicode.h"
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
namespace {

// Answers the trace search and the detail of one trace from the spans in the database. Each
// handler checks its query parameters first and answers 400 before any statement runs, then picks
// a statement together with the reader that fits its columns. Readers fill plain structs by column
// position, and the Describe tables turn those structs into JSON. The search lists single spans
// or, when grouped, one entry per trace; the detail lists a trace's spans in order of their start.
struct TraceSummary {
    int64_t durationNs = 0;
    std::string operation;
    std::string service;
    base::Instant startTime;
    std::string traceId;
};

// One trace as group=trace lists it.
struct TraceGroup {
    int64_t durationNs = 0;
    int64_t errorCount = 0;
    std::string rootOperation;
    std::string rootService;
    std::vector<std::string> services;
    int64_t spanCount = 0;
    base::Instant startTime;
    std::string traceId;
};

// A span of the detail with attributes=true: the span as always, then "attributes", written
// even when empty. The span's own Attributes stay unset, so that its omitted key is not
// written twice.
struct SpanWithAttributes : telemetry::Span {
    json::Object storedAttributes;
};

}  // namespace
}  // namespace server

template <>
struct json::Describe<server::TraceSummary> {
    using T = server::TraceSummary;
    // The order here is that of the written keys and is independent of the column order, which the
    // columns() list in the search handler sets.
    static constexpr auto fields = std::make_tuple(
        json::field("duration_ns", &T::durationNs), json::field("operation", &T::operation),
        json::field("service", &T::service), json::field("start_time", &T::startTime),
        json::field("trace_id", &T::traceId));
};

template <>
struct json::Describe<server::TraceGroup> {
    using T = server::TraceGroup;
    // The end of the trace has no key: readTraceGroup reads it only to work out duration_ns.
    static constexpr auto fields = std::make_tuple(
        json::field("duration_ns", &T::durationNs), json::field("error_count", &T::errorCount),
        json::field("root_operation", &T::rootOperation),
        json::field("root_service", &T::rootService), json::field("services", &T::services),
        json::field("span_count", &T::spanCount), json::field("start_time", &T::startTime),
        json::field("trace_id", &T::traceId));
};

template <>
struct json::Describe<server::SpanWithAttributes> {
    // Extends the span's own table, so a field added there shows up here too. The inherited
    // "attributes" entry is dropped while Attributes is unset, which leaves the one appended here,
    // without the omit flag, as the only key of that name.
    static constexpr auto fields = std::tuple_cat(
        json::Describe<telemetry::Span>::fields,
        std::make_tuple(json::field("attributes", &server::SpanWithAttributes::storedAttributes)));
};

namespace server {

using telemetry::Span;

namespace {

// The eleven columns must stay in the order in which readSpan names its targets. The sort by
// start_time matters to answerTrace, which takes the first and last row as the earliest and latest
// start.
constexpr std::string_view kTraceDetail =
    "\n\t\tSELECT trace_id, span_id, parent_span_id, service, operation, start_time, end_time, "
    "duration_ns, status_code, status_message, kind\n\t\t"
    "FROM spans WHERE trace_id = $1 ORDER BY start_time";
// Keeps the first eleven columns of the plain statement so that readSpan serves both; attributes
// comes last, at index 11 counted from 0.
constexpr std::string_view kTraceDetailWithAttributes =
    "\n\t\tSELECT trace_id, span_id, parent_span_id, service, operation, start_time, end_time, "
    "duration_ns, status_code, status_message, kind, attributes\n\t\t"
    "FROM spans WHERE trace_id = $1 ORDER BY start_time";

// Fills one span from the first eleven columns of a row and returns false when they cannot be
// read. The parent and the status message go through optionals because these two may be NULL; NULL
// becomes empty text, whose key the JSON then leaves out.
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

// NULL, JSON null (a span sent without attributes) and any other non-object give {}.
bool readSpanWithAttributes(const db::Result& r, int row, SpanWithAttributes& s) {
    std::optional<json::Object> attributes;
    // The shared columns are read first, and a failure there skips the attributes column.
    if (!readSpan(r, row, s) || !readJsonObject(r, row, 11, attributes)) return false;
    if (attributes) s.storedAttributes = std::move(*attributes);
    return true;
}

// Columns 0 to 6 are plain values and column 7 holds the service names as JSON, so the grouping
// statement has to deliver them in just this order. The duration is derived from the two times: a
// start at 10.000 s and an end at 10.250 s give 250,000,000 ns.
bool readTraceGroup(const db::Result& r, int row, TraceGroup& t) {
    base::Instant end;
    if (!r.row(row, t.traceId, t.rootService, t.rootOperation, t.startTime, end, t.spanCount,
               t.errorCount) ||
        !readJsonTexts(r, row, 7, t.services)) {
        return false;
    }
    t.durationNs = base::nanosBetween(end, t.startTime);
    return true;
}

// The spans of the trace as `read` reads them, or 404 when none could be read.
template <class T, class Read>
void answerTrace(http::Context& c, const std::string& traceId, const db::Result& r, Read read) {
    const std::vector<T> spans = readRows<T>(r, read);
    // This return also guards front() and back() below, which are undefined on an empty vector.
    if (spans.empty()) {
        c.json(404, json::object({{"error", "trace not found"}}));
        return;
    }
    // The end of the span that starts last, not the latest end among all spans.
    const int64_t duration = base::nanosBetween(spans.back().EndTime, spans.front().StartTime);
    const base::Instant start = spans.front().StartTime;
    c.json(200, json::object({{"duration_ns", duration},
                              {"spans", json::list(spans)},
                              {"start_time", start},
                              {"trace_id", traceId}}));
}

}  // namespace

// Lists spans, or whole traces when grouping is asked for, inside the time window of the request.
// The limit is 20 unless the query gives another, and the same value goes into the statement and
// into answerRows.
boost::asio::awaitable<void> QueryHandlers::traces(http::Context& c) {
    const TimeWindow window = readWindow(c, base::Instant::now());
    TraceSearch search;
    search.service = c.query("service");
    search.from = window.from;
    search.to = window.to;
    search.limit = parseInt(c.query("limit"), 20);
    bool byTrace = false;
    ParameterError error = readTraceFilters(c, search);
    // Grouping is read only if the filters were fine, so the answer carries the first error found.
    if (!error) error = readTraceGrouping(c, byTrace);
    if (error) {
        c.json(400, json::object({{"error", *error}}));
        co_return;
    }

    AssembledStatement s = byTrace ? traceGroupStatement(search) : traceSearchStatement(search);
    if (byTrace) {
        // The row type, the reader and the statement belong together: both branches depend on the
        // same byTrace that chose the statement above.
        co_return co_await answerRows<TraceGroup>(c, db, std::move(s), "traces", search.limit,
                                                  readTraceGroup);
    }
    // The members are listed in the order of the statement's columns, since values are matched by
    // position.
    co_await answerRows<TraceSummary>(
        c, db, std::move(s), "traces", search.limit,
        columns(&TraceSummary::traceId, &TraceSummary::service, &TraceSummary::operation,
                &TraceSummary::startTime, &TraceSummary::durationNs));
}

// Answers with the spans of the trace named in the path. The id is copied and made valid UTF-8
// before use, as PostgreSQL refuses malformed text in a UTF-8 database; the repaired id is both
// the one searched for and the one echoed in the answer.
boost::asio::awaitable<void> QueryHandlers::trace(http::Context& c) {
    std::string traceId(c.param("traceId"));
    base::makeValidUTF8(traceId);
    bool withAttributes = false;
    if (ParameterError error = readDetailAttributes(c, withAttributes)) {
        c.json(400, json::object({{"error", *error}}));
        co_return;
    }
    auto run = queryOrAnswer(c, db, withAttributes ? kTraceDetailWithAttributes : kTraceDetail,
                             {db::Param::text(traceId)});
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    // The flag that chose the statement must choose the reader too: readSpanWithAttributes needs
    // column 11, which the plain statement does not select.
    if (withAttributes) {
        answerTrace<SpanWithAttributes>(c, traceId, *r, readSpanWithAttributes);
    } else {
        answerTrace<Span>(c, traceId, *r, readSpan);
    }
}

}  // namespace server
