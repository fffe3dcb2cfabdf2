// The protobuf readers of the three OTLP export requests and the writers of the protobuf
// answers (export responses and google.rpc.Status). Field numbers and wire types are those of
// the published OTLP protocol (opentelemetry-proto 1.x). Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/decode.h"
#include "otel/otlp_logs.h"
#include "otel/otlp_metrics.h"
#include "otel/otlp_request.h"

namespace otel {

// Each reader fills `out` from a serialized Export*ServiceRequest and returns the error text
// when the bytes are not one: a known field with the wrong wire type, a truncated message or
// varint, a length beyond the buffer, AnyValue nesting deeper than 64 levels, a group (the
// deprecated wire types 3 and 4). Unknown fields, and fields the models do not carry, are
// skipped by wire type; fields may come in any order; repeated scalars are accepted
// packed and unpacked; invalid UTF-8 in a text becomes U+FFFD. IDs (bytes) become lower-case
// hexadecimal text. `out` is emptied first; after an error it holds part of the request.
//
// Traces fill the JSON trace model exactly as its JSON reader would for the same export:
// nanosecond times as decimal text (empty when the field is absent), integer attribute values
// as decimal text, kvlistValue and bytesValue checked and dropped.
json::DecodeError decodeProto(std::string_view bytes, ExportTraceServiceRequest& out);
json::DecodeError decodeProto(std::string_view bytes, ExportLogsServiceRequest& out);
json::DecodeError decodeProto(std::string_view bytes, ExportMetricsServiceRequest& out);

// Export{Trace,Logs,Metrics}ServiceResponse: the three share one shape. Empty (the empty
// message) when nothing was rejected and there is no message; otherwise partial_success (1)
// holding the rejected count (1) and error_message (2).
std::string encodeExportResponse(int64_t rejected, std::string_view errorMessage);

// google.rpc.Status: code (1) and message (2).
std::string encodeStatus(int32_t code, std::string_view message);

// gRPC status codes used in OTLP/HTTP error answers.
inline constexpr int32_t kStatusInvalidArgument = 3;
inline constexpr int32_t kStatusUnavailable = 14;

}  // namespace otel
