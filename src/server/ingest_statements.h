// The statements that store ingested batches: a COPY of the whole batch backed by one insert
// per metric sample, log record or span (every value bound as a parameter, in the COPY's
// column order), and the agent touch after a metric batch.
#pragma once

#include <string_view>
#include <vector>

#include "db/database.h"
#include "server/telemetry.h"

namespace server {

inline constexpr std::string_view kMetricInsert =
    "\n\t\t\tINSERT INTO metrics (timestamp, service, host, name, value, metric_type, tags)"
    "\n\t\t\tVALUES ($1, $2, $3, $4, $5, $6, $7)";

inline constexpr std::string_view kLogInsert =
    "\n\t\t\tINSERT INTO logs (timestamp, service, host, level, message, trace_id, span_id, "
    "source, container_id)"
    "\n\t\t\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

inline constexpr std::string_view kMetricCopy =
    "COPY metrics (timestamp, service, host, name, value, metric_type, tags) FROM STDIN";

inline constexpr std::string_view kLogCopy =
    "COPY logs (timestamp, service, host, level, message, trace_id, span_id, source, "
    "container_id) FROM STDIN";

inline constexpr std::string_view kTouchAgent =
    "UPDATE agents SET last_seen = NOW(), status = 'active' WHERE hostname = $1";

std::vector<db::Statement> insertMetricStatements(const std::vector<Metric>& metrics);
std::vector<db::Statement> insertLogStatements(const std::vector<LogEntry>& logs);
std::vector<db::Statement> insertSpanStatements(const std::vector<Span>& spans);

// The batches for Database::copyRows.
db::CopyBatch metricRows(const std::vector<Metric>& metrics);
db::CopyBatch logRows(const std::vector<LogEntry>& logs);
db::CopyBatch spanRows(const std::vector<Span>& spans);

}  // namespace server
