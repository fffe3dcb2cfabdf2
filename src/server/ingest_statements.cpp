// Builds the rows and insert statements of the ingestion handlers from decoded batches.
#include "server/ingest_statements.h"

#include <string>

#include "json/writer.h"
#include "server/span_insert.h"

namespace server {

namespace {

// Samples without tags store the JSON value null, not an empty object, so that "no tags"
// stays distinguishable from "tags": {}.
std::string tagsJson(const std::optional<std::map<std::string, std::string>>& tags) {
    if (!tags) return "null";
    std::string out = "{";
    for (const auto& [key, value] : *tags) {
        // The opening brace already makes the size 1, so a comma goes in only once a pair has been
        // written: {a=1, b=2} gives {"a":"1","b":"2"}, and an empty map gives {}.
        if (out.size() > 1) out += ',';
        json::appendString(out, key);
        out += ':';
        json::appendString(out, value);
    }
    out += '}';
    return out;
}

}  // namespace

// Gives one statement per sample in batch order, and an empty list for an empty batch. The
// parameters are bound by position, so their order must match $1 to $7 in kMetricInsert and also
// the column list of kMetricCopy, because metricRows passes the same statements on as the rows of
// its COPY.
std::vector<db::Statement> insertMetricStatements(const std::vector<Metric>& metrics) {
    std::vector<db::Statement> statements;
    statements.reserve(metrics.size());
    for (const Metric& m : metrics) {
        statements.push_back(db::Statement{
            kMetricInsert,
            {db::Param::timestamptz(m.Timestamp), db::Param::text(m.Service),
             db::Param::text(m.Host), db::Param::text(m.Name), db::Param::float64(m.Value),
             db::Param::text(m.MetricType), db::Param::jsonText(tagsJson(m.Tags))}});
    }
    return statements;
}

// Nine positional parameters here follow the column order shared by kLogInsert and kLogCopy. A new
// column has to be added to both texts and at the same place in this list, or values land in the
// wrong column.
std::vector<db::Statement> insertLogStatements(const std::vector<LogEntry>& logs) {
    std::vector<db::Statement> statements;
    statements.reserve(logs.size());
    for (const LogEntry& l : logs) {
        statements.push_back(db::Statement{
            kLogInsert,
            {db::Param::timestamptz(l.Timestamp), db::Param::text(l.Service),
             db::Param::text(l.Host), db::Param::text(l.Level), db::Param::text(l.Message),
             db::Param::text(l.TraceID), db::Param::text(l.SpanID), db::Param::text(l.Source),
             db::Param::text(l.ContainerID)}});
    }
    return statements;
}

std::vector<db::Statement> insertSpanStatements(const std::vector<Span>& spans) {
    std::vector<db::Statement> statements;
    statements.reserve(spans.size());
    // spanInsert picks the text and the parameters of each span; their order has to agree with
    // kSpanCopy, since spanRows reuses them.
    for (const Span& s : spans) statements.push_back(spanInsert(s));
    return statements;
}

// Pairs the COPY text with the single inserts, so both ways of storing the batch draw on one set
// of bound values and cannot drift apart.
db::CopyBatch metricRows(const std::vector<Metric>& metrics) {
    return db::CopyBatch{kMetricCopy, insertMetricStatements(metrics)};
}

db::CopyBatch logRows(const std::vector<LogEntry>& logs) {
    return db::CopyBatch{kLogCopy, insertLogStatements(logs)};
}

db::CopyBatch spanRows(const std::vector<Span>& spans) {
    return db::CopyBatch{kSpanCopy, insertSpanStatements(spans)};
}

}  // namespace server
