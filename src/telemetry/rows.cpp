// Builds the rows and insert statements of the telemetry tables from records.
#include "telemetry/rows.h"

#include <optional>
#include <string>

#include "json/writer.h"

namespace telemetry {

namespace {

// Samples without tags store the JSON value null, not an empty object, so that "no tags"
// stays distinguishable from "tags": {}.
std::string tagsJson(const std::optional<std::map<std::string, std::string>>& tags) {
    if (!tags) return "null";
    std::string out = "{";
    for (const auto& [key, value] : *tags) {
        if (out.size() > 1) out += ',';
        json::appendString(out, key);
        out += ':';
        json::appendString(out, value);
    }
    out += '}';
    return out;
}

// A span without an attribute map stores the JSON value null, which the query side tells
// apart from an empty object an agent sent.
std::string spanAttributesJson(const std::optional<json::Object>& attributes) {
    if (!attributes) return "null";
    return json::write(json::Value(*attributes));
}

std::vector<db::Param> logParams(const LogEntry& l) {
    return {db::Param::timestamptz(l.Timestamp),
            db::Param::text(l.Service),
            db::Param::text(l.Host),
            db::Param::text(l.Level),
            db::Param::text(l.Message),
            db::Param::text(l.TraceID),
            db::Param::text(l.SpanID),
            db::Param::text(l.Source),
            db::Param::text(l.ContainerID)};
}

// Every table's columns have exactly the types of the parameters of its insert statement, as
// binary COPY needs them.
template <class Record>
db::CopyBatch rowsOf(std::string_view copySql, const std::vector<Record>& records,
                     db::Statement (*insert)(const Record&)) {
    db::CopyBatch batch{copySql, {}, db::CopyFormat::kBinary};
    batch.rows.reserve(records.size());
    for (const Record& r : records) batch.rows.push_back(insert(r));
    return batch;
}

}  // namespace

db::Statement metricInsert(const Metric& m) {
    return db::Statement{
        kMetricInsert,
        {db::Param::timestamptz(m.Timestamp), db::Param::text(m.Service), db::Param::text(m.Host),
         db::Param::text(m.Name), db::Param::float64(m.Value), db::Param::text(m.MetricType),
         db::Param::jsonText(tagsJson(m.Tags))}};
}

db::Statement logInsert(const LogEntry& l) { return db::Statement{kLogInsert, logParams(l)}; }

// No attributes are stored as a database NULL, like the rows of agent logs.
db::Statement logWithAttributesInsert(const LogEntry& l) {
    db::Statement s{kLogWithAttributesInsert, logParams(l)};
    s.params.push_back(l.Attributes ? db::Param::jsonText(json::write(json::Value(*l.Attributes)))
                                    : db::Param::null());
    return s;
}

db::Statement spanInsert(const Span& s) {
    return db::Statement{
        kSpanInsert,
        {db::Param::text(s.TraceID), db::Param::text(s.SpanID), db::Param::text(s.ParentSpanID),
         db::Param::text(s.Service), db::Param::text(s.Operation),
         db::Param::timestamptz(s.StartTime), db::Param::timestamptz(s.EndTime),
         db::Param::int64(s.DurationNs), db::Param::text(s.StatusCode),
         db::Param::text(s.StatusMsg), db::Param::text(s.Kind),
         db::Param::jsonText(spanAttributesJson(s.Attributes))}};
}

db::CopyBatch metricRows(const std::vector<Metric>& metrics) {
    return rowsOf(kMetricCopy, metrics, &metricInsert);
}

db::CopyBatch logRows(const std::vector<LogEntry>& logs) {
    return rowsOf(kLogCopy, logs, &logInsert);
}

db::CopyBatch logWithAttributesRows(const std::vector<LogEntry>& logs) {
    return rowsOf(kLogWithAttributesCopy, logs, &logWithAttributesInsert);
}

db::CopyBatch spanRows(const std::vector<Span>& spans) {
    return rowsOf(kSpanCopy, spans, &spanInsert);
}

}  // namespace telemetry
