// The OTLP logs export request (ExportLogsServiceRequest), as far as the receiver reads it.
// The JSON reader (lowerCamelCase keys, OTLP's JSON mapping) and the protobuf reader fill
// the same records. Fields not listed (schemaUrl, droppedAttributesCount, flags, eventName)
// are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "otel/otlp_request.h"
#include "otel/otlp_values.h"

namespace otel {

struct LogRecord {
    Uint64 TimeUnixNano;
    Uint64 ObservedTimeUnixNano;
    int32_t SeverityNumber = 0;
    std::string SeverityText;
    PlainValue Body;
    std::vector<Attribute> Attributes;
    // Hexadecimal text: as sent in JSON, encoded from the bytes in protobuf.
    std::string TraceID;
    std::string SpanID;
};

struct ScopeLogs {
    InstrumentationScope Scope;
    std::vector<LogRecord> LogRecords;
};

struct ResourceLogs {
    otel::Resource Resource;
    std::vector<otel::ScopeLogs> ScopeLogs;
};

struct ExportLogsServiceRequest {
    std::vector<otel::ResourceLogs> ResourceLogs;
};

}  // namespace otel

template <>
struct json::Describe<otel::LogRecord> {
    using T = otel::LogRecord;
    static constexpr auto fields =
        std::make_tuple(json::field("timeUnixNano", &T::TimeUnixNano),
                        json::field("observedTimeUnixNano", &T::ObservedTimeUnixNano),
                        json::field("severityNumber", &T::SeverityNumber),
                        json::field("severityText", &T::SeverityText),
                        json::field("body", &T::Body), json::field("attributes", &T::Attributes),
                        json::field("traceId", &T::TraceID), json::field("spanId", &T::SpanID));
};

template <>
struct json::Describe<otel::ScopeLogs> {
    using T = otel::ScopeLogs;
    static constexpr auto fields =
        std::make_tuple(json::field("scope", &T::Scope), json::field("logRecords", &T::LogRecords));
};

template <>
struct json::Describe<otel::ResourceLogs> {
    using T = otel::ResourceLogs;
    static constexpr auto fields = std::make_tuple(json::field("resource", &T::Resource),
                                                   json::field("scopeLogs", &T::ScopeLogs));
};

template <>
struct json::Describe<otel::ExportLogsServiceRequest> {
    static constexpr auto fields =
        std::make_tuple(json::field("resourceLogs", &otel::ExportLogsServiceRequest::ResourceLogs));
};
