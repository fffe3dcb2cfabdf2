// Conversion of OTLP spans into the system's own span records: IDs, nanosecond texts,
// status and kind names, attribute values, the instrumentation scope and span events. Pure
// functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "json/value.h"
#include "otel/otlp_request.h"
#include "telemetry/records.h"

namespace otel {

// The converted span has exactly the shape of the span row every writer of table spans uses.
using InternalSpan = telemetry::Span;

// The resource's service name, by the rule of every signal: the first attribute named
// service.name gives its text, else its integer's text, else the empty name; "unknown" when
// there is none.
std::string serviceName(const Resource& resource);

// The text of the resource's first attribute named `key`; empty when absent or not a text.
std::string resourceText(const Resource& resource, std::string_view key);

// Spans in request order: resource by resource, scope by scope, span by span.
std::vector<InternalSpan> convertOTLPToInternal(const ExportTraceServiceRequest& request);

// Trimmed of Unicode white space and lower-cased; nothing else is checked.
std::string normalizeTraceID(std::string_view id);
std::string normalizeSpanID(std::string_view id);

// Every ASCII digit of the text counts, everything else is skipped ("1.5e9" is 159 ns); the
// value wraps around like a signed 64-bit integer. Empty text gives the zero instant.
base::Instant parseNanoTimestamp(std::string_view text);

// No map at all for an empty list; a repeated key keeps its last value.
std::optional<json::Object> convertAttributes(const std::vector<KeyValue>& attributes);

// Text, number, boolean, list or null, by the first of those the value carries.
json::Value getAnyValue(const AnyValue& value);

// Each event as {"name", "time"[, "attributes"]}.
json::Array convertEvents(const std::vector<Event>& events);

std::string statusCodeName(int32_t code);
std::string spanKindName(int32_t kind);

}  // namespace otel
