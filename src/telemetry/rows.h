// The rows of the telemetry tables: for each record its insert statement (every value bound
// as a parameter) and the COPY that writes a whole batch with the same columns in the same
// order, so that the inserts serve as the row-by-row fallback of the COPY.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "telemetry/records.h"

namespace telemetry {

inline constexpr std::string_view kMetricInsert =
    "\n\t\t\tINSERT INTO metrics (timestamp, service, host, name, value, metric_type, tags)"
    "\n\t\t\tVALUES ($1, $2, $3, $4, $5, $6, $7)";
inline constexpr std::string_view kMetricCopy =
    "COPY metrics (timestamp, service, host, name, value, metric_type, tags) FROM STDIN";

inline constexpr std::string_view kLogInsert =
    "\n\t\t\tINSERT INTO logs (timestamp, service, host, level, message, trace_id, span_id, "
    "source, container_id)"
    "\n\t\t\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
inline constexpr std::string_view kLogCopy =
    "COPY logs (timestamp, service, host, level, message, trace_id, span_id, source, "
    "container_id) FROM STDIN";

// OTLP log records also fill the attributes column, which agent logs leave NULL. Agent logs
// keep the statements above, so they are stored even where that column could not be added.
inline constexpr std::string_view kLogWithAttributesInsert =
    "INSERT INTO logs (timestamp, service, host, level, message, trace_id, span_id, source, "
    "container_id, attributes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
inline constexpr std::string_view kLogWithAttributesCopy =
    "COPY logs (timestamp, service, host, level, message, trace_id, span_id, source, "
    "container_id, attributes) FROM STDIN";

inline constexpr std::string_view kSpanInsert =
    "\n\t\t\tINSERT INTO spans (trace_id, span_id, parent_span_id, service, operation, "
    "start_time, end_time, duration_ns, status_code, status_message, kind, attributes)"
    "\n\t\t\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";
inline constexpr std::string_view kSpanCopy =
    "COPY spans (trace_id, span_id, parent_span_id, service, operation, start_time, end_time, "
    "duration_ns, status_code, status_message, kind, attributes) FROM STDIN";

db::Statement metricInsert(const Metric& m);
db::Statement logInsert(const LogEntry& l);
db::Statement logWithAttributesInsert(const LogEntry& l);
db::Statement spanInsert(const Span& s);

// The batches for Database::copyRows, one row per record in list order.
db::CopyBatch metricRows(const std::vector<Metric>& metrics);
db::CopyBatch logRows(const std::vector<LogEntry>& logs);
db::CopyBatch logWithAttributesRows(const std::vector<LogEntry>& logs);
db::CopyBatch spanRows(const std::vector<Span>& spans);

}  // namespace telemetry
