// The telemetry records: metric samples, log records and spans, as agents send them, as the
// OTLP receivers convert them and as the query API returns them; each described once as a
// table of fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/instant.h"
#include "json/record.h"
#include "json/value.h"

namespace telemetry {

// Holds the three telemetry records as plain structs and, for each, a table that ties its members
// to JSON keys. The tables are what the JSON code goes by, so a new member needs an entry there as
// well as a place in the insert statements and their parameter lists. They stand after the
// namespace closes because a template of namespace json cannot be specialised inside telemetry.
struct Metric {
    base::Instant Timestamp;
    std::string Service;
    std::string Host;
    std::string Name;
    double Value = 0;
    std::string MetricType;
    // Unset and empty differ: without a map the row stores JSON null, with an empty one it stores
    // {}.
    std::optional<std::map<std::string, std::string>> Tags;
};

struct LogEntry {
    base::Instant Timestamp;
    std::string Service;
    std::string Host;
    std::string Level;
    std::string Message;
    std::string TraceID;
    std::string SpanID;
    std::string Source;
    std::string ContainerID;
    // Only OTLP log records carry attributes; agents cannot send them (the key is not read).
    std::optional<json::Object> Attributes;
};

struct Span {
    std::string TraceID;
    std::string SpanID;
    std::string ParentSpanID;
    std::string Service;
    std::string Operation;
    base::Instant StartTime;
    base::Instant EndTime;
    // Carried as a value of its own; the insert binds it as it stands and does not derive it from
    // StartTime and EndTime.
    int64_t DurationNs = 0;
    std::string StatusCode;
    std::string StatusMsg;
    std::string Kind;
    // Unset is stored as JSON null, an empty object as {}.
    std::optional<json::Object> Attributes;
};

}  // namespace telemetry

template <>
struct json::Describe<telemetry::Metric> {
    using T = telemetry::Metric;
    static constexpr auto fields =
        std::make_tuple(json::field("timestamp", &T::Timestamp),
                        json::field("service", &T::Service), json::field("host", &T::Host),
                        json::field("name", &T::Name), json::field("value", &T::Value),
                        json::field("metric_type", &T::MetricType), json::field("tags", &T::Tags));
};

template <>
struct json::Describe<telemetry::LogEntry> {
    using T = telemetry::LogEntry;
    // Service, host, level, message and source are written even when empty, whereas the ids carry
    // the omit flag. Attributes is also write-only, which is what keeps a sent key from being
    // read.
    static constexpr auto fields = std::make_tuple(
        json::field("timestamp", &T::Timestamp), json::field("service", &T::Service),
        json::field("host", &T::Host), json::field("level", &T::Level),
        json::field("message", &T::Message), json::field("trace_id", &T::TraceID, json::kOmitEmpty),
        json::field("span_id", &T::SpanID, json::kOmitEmpty), json::field("source", &T::Source),
        json::field("container_id", &T::ContainerID, json::kOmitEmpty),
        json::field("attributes", &T::Attributes, json::kOmitEmpty | json::kWriteOnly));
};

template <>
struct json::Describe<telemetry::Span> {
    using T = telemetry::Span;
    // The trace detail with attributes builds on this table and adds its own "attributes" entry.
    // It relies on the omit flag of the last field: without it, an unset map would put the same
    // key into the object twice.
    static constexpr auto fields = std::make_tuple(
        json::field("trace_id", &T::TraceID), json::field("span_id", &T::SpanID),
        json::field("parent_span_id", &T::ParentSpanID, json::kOmitEmpty),
        json::field("service", &T::Service), json::field("operation", &T::Operation),
        json::field("start_time", &T::StartTime), json::field("end_time", &T::EndTime),
        json::field("duration_ns", &T::DurationNs), json::field("status_code", &T::StatusCode),
        json::field("status_message", &T::StatusMsg, json::kOmitEmpty),
        json::field("kind", &T::Kind), json::field("attributes", &T::Attributes, json::kOmitEmpty));
};
