// The span row and its insert statement, shared by every writer of table spans: the agents'
// span ingestion and the OTLP receiver store exactly the same row for the same record.
#pragma once

#include <string>
#include <string_view>

#include "db/database.h"
#include "json/writer.h"
#include "server/telemetry.h"

namespace server {

inline constexpr std::string_view kSpanInsert =
    "\n\t\t\tINSERT INTO spans (trace_id, span_id, parent_span_id, service, operation, "
    "start_time, end_time, duration_ns, status_code, status_message, kind, attributes)"
    "\n\t\t\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";

// The bulk form of kSpanInsert: the same columns in the same order.
inline constexpr std::string_view kSpanCopy =
    "COPY spans (trace_id, span_id, parent_span_id, service, operation, start_time, end_time, "
    "duration_ns, status_code, status_message, kind, attributes) FROM STDIN";

// No attribute map is stored as the JSON value null, which the query side tells apart from
// an empty object an agent sent.
inline std::string attributesJson(const Span& s) {
    if (!s.Attributes) return "null";
    return json::write(json::Value(*s.Attributes));
}

inline db::Statement spanInsert(const Span& s) {
    return db::Statement{kSpanInsert,
                         {db::Param::text(s.TraceID), db::Param::text(s.SpanID),
                          db::Param::text(s.ParentSpanID), db::Param::text(s.Service),
                          db::Param::text(s.Operation), db::Param::timestamptz(s.StartTime),
                          db::Param::timestamptz(s.EndTime), db::Param::int64(s.DurationNs),
                          db::Param::text(s.StatusCode), db::Param::text(s.StatusMsg),
                          db::Param::text(s.Kind), db::Param::jsonText(attributesJson(s))}};
}

}  // namespace server
