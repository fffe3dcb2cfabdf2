// Assembly of the statements whose filters are optional.
#include "server/query_statements.h"

#include <string_view>
#include <utility>

#include "json/value.h"
#include "json/writer.h"

namespace server {

namespace {

constexpr char kErrorSpan[] = "lower(status_code) = 'error'";
constexpr auto kErrorSpanCondition = joinTexts(" AND ", kErrorSpan);

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A JSON number whose exponent has at most four digits, so that the database's numeric type
// always holds it (a value of the query string is far shorter than its digit limits).
bool isJsonNumber(std::string_view text) {
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        return i - start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const size_t n = digits();
        if (n == 0 || n > 4) return false;
    }
    return i == text.size();
}

// Containment of a one-key object, so that a GIN index on the column can serve it: the value
// as text always, and as the number or boolean it reads as (jsonb compares numbers by value:
// 1.50 matches a stored 1.5). A list or object stored under the key is never matched. Gives
// " AND <condition>".
std::string attributeMatch(StatementBuilder& b, std::string_view column, const AttributeFilter& f) {
    auto holding = [&](json::Value value) {
        const json::Value object = json::Value(json::Object{{f.key, std::move(value)}});
        return std::string(column) + " @> " +
               b.placeholder(db::Param::jsonText(json::write(object))) + "::jsonb";
    };
    const std::string asText = holding(json::Value(f.value));
    if (isJsonNumber(f.value) || f.value == "true" || f.value == "false") {
        return " AND (" + asText + " OR " + holding(json::Value(json::Raw{f.value})) + ")";
    }
    return " AND " + asText;
}

std::string_view statusCondition(SpanStatus status) {
    switch (status) {
        case SpanStatus::kAny:
            return "";
        case SpanStatus::kError:
            return kErrorSpanCondition.view();
        case SpanStatus::kOk:
            return " AND lower(status_code) = 'ok'";
        case SpanStatus::kUnset:
            return " AND (status_code IS NULL OR status_code = '' OR lower(status_code) = 'unset')";
    }
    return "";
}

bool hasSpanFilters(const TraceSearch& s) {
    return !s.service.empty() || !s.operation.empty() || s.status != SpanStatus::kAny ||
           !s.attributes.empty();
}

// Filters whose best plan depends on their values: a selective status, operation or
// attribute, or duration bounds, want other indexes than the window alone.
bool hasValueDependentFilters(const TraceSearch& s) {
    return !s.operation.empty() || s.status != SpanStatus::kAny || !s.attributes.empty() ||
           s.minDurationNs || s.maxDurationNs;
}

// " AND <condition>" for each filter a span must meet; the duration bounds only with
// `spanDurations` (the trace form bounds the trace's duration instead). The placeholders are
// bound once, so the text can be used twice.
std::string spanConditions(StatementBuilder& b, const TraceSearch& s, bool spanDurations) {
    std::string conditions;
    if (!s.service.empty()) {
        conditions += " AND service = " + b.placeholder(db::Param::text(s.service));
    }
    if (!s.operation.empty()) {
        conditions += " AND operation = " + b.placeholder(db::Param::text(s.operation));
    }
    conditions += statusCondition(s.status);
    if (spanDurations && s.minDurationNs) {
        conditions += " AND duration_ns >= " + b.placeholder(db::Param::int64(*s.minDurationNs));
    }
    if (spanDurations && s.maxDurationNs) {
        conditions += " AND duration_ns <= " + b.placeholder(db::Param::int64(*s.maxDurationNs));
    }
    for (const AttributeFilter& f : s.attributes) conditions += attributeMatch(b, "attributes", f);
    return conditions;
}

// The bounds on a group's extent, latest end minus earliest start, in nanoseconds; empty
// when none is given. The placeholders are bound once, so the text can be used twice.
std::string traceDurationBounds(StatementBuilder& b, const TraceSearch& s) {
    constexpr std::string_view kExtent =
        "EXTRACT(EPOCH FROM MAX(end_time) - MIN(start_time)) * 1000000000";
    std::string bounds;
    if (s.minDurationNs) {
        bounds += std::string(kExtent) + " >= " + b.placeholder(db::Param::int64(*s.minDurationNs));
    }
    if (s.maxDurationNs) {
        if (!bounds.empty()) bounds += " AND ";
        bounds += std::string(kExtent) + " <= " + b.placeholder(db::Param::int64(*s.maxDurationNs));
    }
    return bounds;
}

}  // namespace

AssembledStatement logSearchStatement(const LogSearch& search) {
    StatementBuilder b(
        search.withAttributes
            ? "SELECT timestamp, service, host, level, message, source, container_id, "
              "attributes \n\t\t\tFROM logs WHERE timestamp >= $1 AND timestamp <= $2"
            : "SELECT timestamp, service, host, level, message, source, container_id \n\t\t\t"
              "FROM logs WHERE timestamp >= $1 AND timestamp <= $2",
        {db::Param::timestamptz(search.from), db::Param::timestamptz(search.to)});
    if (!search.service.empty()) b.bind(" AND service = ", db::Param::text(search.service));
    if (!search.level.empty()) b.bind(" AND level = ", db::Param::text(search.level));
    // The fragment goes in unescaped: % and _ in it keep their pattern meaning.
    if (!search.q.empty()) b.bind(" AND message ILIKE ", db::Param::text("%" + search.q + "%"));
    if (!search.traceId.empty()) b.bind(" AND trace_id = ", db::Param::text(search.traceId));
    if (!search.host.empty()) b.bind(" AND host = ", db::Param::text(search.host));
    if (!search.attributes.empty() && !search.withAttributes) {
        // No attributes column: no record has the attribute.
        b.append(" AND FALSE");
    } else {
        for (const AttributeFilter& f : search.attributes) {
            b.append(attributeMatch(b, "attributes", f));
        }
    }
    // A rare fragment is found through the trigram index and one trace's records through
    // the index on trace_id, which only a plan that sees the value picks. A host is not such
    // a filter: planned for its value, a common host (with a common level) walks the time
    // index and filters (1.7-31 ms on ten million records) where the generic plan reads the
    // host's own index backwards (0.1-13 ms).
    if (!search.q.empty() || !search.traceId.empty() || !search.attributes.empty()) {
        b.planWithValues();
    }
    b.bind(" ORDER BY timestamp DESC LIMIT ", db::Param::int64(search.limit));
    return std::move(b).done();
}

// The rows stay those of the unfiltered search, computed over the spans that meet every
// filter: a row is a service and operation of a trace where such a span occurred, and its
// start and duration are those of its matching spans, so that "status=error" lists where
// the errors happened and "min_duration=1s" shows only groups with a span that slow.
//
// Rows are ordered by their start (then trace, service and operation), so only traces that
// can hold one of the newest rows are summed up: the first pass finds each trace's earliest
// and latest matching start in the window, and `limit` traces start no earlier than the
// limit-th latest trace start, each with a row starting then, so every listed row starts at
// or after it and belongs to a trace whose latest start is at or after it. ("BETWEEN ... AND
// $2" always holds at its upper end; it tells the planner that few traces are left, where a
// lone ">=" would have it expect a third of them and plan for thousands of lookups.) Each
// such trace is read whole through the index on trace_id, its matching spans picked by
// FILTER, so that no plan also walks the window's part of the index on start_time per trace.
AssembledStatement traceSearchStatement(const TraceSearch& search) {
    StatementBuilder b(
        "WITH traces AS MATERIALIZED (SELECT trace_id, MIN(start_time) AS first_start, "
        "MAX(start_time) AS last_start\nFROM spans WHERE start_time >= $1 AND start_time <= $2",
        {db::Param::timestamptz(search.from), db::Param::timestamptz(search.to)});
    const std::string conditions = spanConditions(b, search, true);
    const std::string limit = b.placeholder(db::Param::int64(search.limit));
    const std::string matching =
        " FILTER (WHERE start_time >= $1 AND start_time <= $2" + conditions + ")";
    b.append(conditions);
    b.append(
        " GROUP BY trace_id),\npicked AS (SELECT trace_id FROM traces WHERE last_start BETWEEN "
        "(SELECT MIN(first_start) FROM (SELECT first_start FROM traces ORDER BY first_start DESC "
        "LIMIT " +
        limit +
        ") newest) AND $2)\nSELECT picked.trace_id, g.service, g.operation, g.first_start, "
        "g.longest FROM picked CROSS JOIN LATERAL (SELECT service, operation, MIN(start_time)" +
        matching + " AS first_start, MAX(duration_ns)" + matching +
        " AS longest FROM spans WHERE trace_id = picked.trace_id GROUP BY service, operation "
        "HAVING COUNT(*)" +
        matching +
        " > 0) g\nORDER BY g.first_start DESC, picked.trace_id, g.service, "
        "g.operation LIMIT " +
        limit);
    if (hasValueDependentFilters(search)) b.planWithValues();
    return std::move(b).done();
}

// Two steps, so that only the listed traces are read whole: the trace ids are picked from
// the spans that start in the window (through the index on start_time), newest first and
// limited, then all spans of those traces are summed up (through the index on trace_id).
//
// Picking orders a trace by its earliest matching span in the window; the answer lists the
// picked traces by their own start, which is the same but for spans outside the window or
// a late match in a long trace. With duration bounds every span in the window counts, so
// that the extent bounded while picking is the trace's (filters then go into bool_or: one
// span meets them all); the bounds are checked again on the whole trace.
AssembledStatement traceGroupStatement(const TraceSearch& search) {
    StatementBuilder b(
        "WITH picked AS (SELECT trace_id FROM spans WHERE start_time >= $1 AND start_time <= $2",
        {db::Param::timestamptz(search.from), db::Param::timestamptz(search.to)});
    std::string bounds;
    if (!search.minDurationNs && !search.maxDurationNs) {
        b.append(spanConditions(b, search, false));
        b.append(" GROUP BY trace_id");
    } else {
        b.append(" GROUP BY trace_id HAVING ");
        if (hasSpanFilters(search)) {
            b.append("bool_or(TRUE");
            b.append(spanConditions(b, search, false));
            b.append(") AND ");
        }
        bounds = traceDurationBounds(b, search);
        b.append(bounds);
    }
    b.bind(" ORDER BY MIN(start_time) DESC, trace_id LIMIT ", db::Param::int64(search.limit));
    // The root: a span without a parent, else the earliest.
    constexpr std::string_view kRootFirst =
        "ORDER BY COALESCE(parent_span_id, '') <> '', start_time, span_id";
    b.append(")\nSELECT trace_id, (array_agg(service ");
    b.append(kRootFirst);
    b.append("))[1], (array_agg(operation ");
    b.append(kRootFirst);
    b.append("))[1], MIN(start_time), MAX(end_time), COUNT(*), COUNT(*) FILTER (WHERE ");
    b.append(kErrorSpan);
    b.append("), to_jsonb(array_agg(DISTINCT service ORDER BY service))\n");
    b.append("FROM picked JOIN spans USING (trace_id) GROUP BY trace_id");
    if (!bounds.empty()) b.append(" HAVING " + bounds);
    b.append(" ORDER BY MIN(start_time) DESC, trace_id");
    // Which traces the window's spans hold decides whether to pick through the window or
    // through a filter's index, and the picked traces are few: worth planning for.
    b.planWithValues();
    return std::move(b).done();
}

AssembledStatement alertListStatement(const std::string& status, int64_t limit) {
    AssembledStatement s;
    s.sql =
        "SELECT id, name, severity, service, host, message, status, fired_at, resolved_at "
        "FROM alerts";
    if (!status.empty()) {
        s.sql += " WHERE status = $1";
        s.params.push_back(db::Param::text(status));
    }
    s.sql += " ORDER BY fired_at DESC LIMIT ";
    s.sql += std::to_string(limit);
    return s;
}

}  // namespace server
