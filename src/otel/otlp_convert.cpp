// Conversion of OTLP spans into span records.
#include "otel/otlp_convert.h"

#include <cstdint>

#include "base/unicode.h"

namespace otel {

namespace {

// Both ID kinds go through here, so a ParentSpanID still matches its parent's SpanID when senders
// differ in letter case or padding: " 00F0 " and "00f0" both come out as "00f0".
std::string normalizeID(std::string_view id) {
    if (id.empty()) return {};
    return base::toLowerUnicode(base::trimUnicodeSpace(id));
}

// Joins one span with what it inherits from its surroundings: the service name, worked out once
// per resource by the caller, and the scope, which is stored among the attributes.
InternalSpan convertSpan(const OTLPSpan& span, const std::string& service,
                         const InstrumentationScope& scope) {
    InternalSpan out;
    out.TraceID = normalizeTraceID(span.TraceID);
    out.SpanID = normalizeSpanID(span.SpanID);
    out.ParentSpanID = normalizeSpanID(span.ParentSpanID);
    out.Service = service;
    out.Operation = span.Name;
    out.StartTime = parseNanoTimestamp(span.StartTimeUnixNano);
    out.EndTime = parseNanoTimestamp(span.EndTimeUnixNano);
    // Both arguments are the instants parsed just above, so this line has to follow them; a
    // missing time takes part as the zero instant.
    out.DurationNs = base::nanosBetween(out.EndTime, out.StartTime);
    out.StatusCode = statusCodeName(span.Status.Code);
    out.StatusMsg = span.Status.Message;
    out.Kind = spanKindName(span.Kind);
    out.Attributes = convertAttributes(span.Attributes);
    // Scope and events go in after the span's own attributes and win over the same keys.
    if (!scope.Name.empty()) {
        // convertAttributes gives no object for an empty list, so one is created here on demand; a
        // span with neither attributes, scope name nor events keeps none. A scope version without
        // a name is not recorded.
        json::Object& attributes = out.Attributes ? *out.Attributes : out.Attributes.emplace();
        attributes["otel.library.name"] = scope.Name;
        if (!scope.Version.empty()) attributes["otel.library.version"] = scope.Version;
    }
    if (!span.Events.empty()) {
        json::Object& attributes = out.Attributes ? *out.Attributes : out.Attributes.emplace();
        attributes["span.events"] = convertEvents(span.Events);
    }
    return out;
}

}  // namespace

// "unknown" only when no attribute is named service.name; a present one that carries
// neither a text nor an integer gives the empty name.
std::string serviceName(const Resource& resource) {
    for (const KeyValue& kv : resource.Attributes) {
        if (kv.Key != "service.name") continue;
        if (!kv.Value.StringValue.empty()) return kv.Value.StringValue;
        return kv.Value.IntValue.text;
    }
    return "unknown";
}

// Unlike serviceName, this does not fall back to the integer: an attribute holding only the
// integer 7 gives the empty text. The first entry with the key decides, even if its text is empty.
std::string resourceText(const Resource& resource, std::string_view key) {
    for (const KeyValue& kv : resource.Attributes) {
        if (kv.Key == key) return kv.Value.StringValue;
    }
    return {};
}

std::vector<InternalSpan> convertOTLPToInternal(const ExportTraceServiceRequest& request) {
    std::vector<InternalSpan> spans;
    for (const ResourceSpans& rs : request.ResourceSpans) {
        const std::string service = serviceName(rs.Resource);
        for (const ScopeSpans& ss : rs.ScopeSpans) {
            for (const OTLPSpan& span : ss.Spans)
                spans.push_back(convertSpan(span, service, ss.Scope));
        }
    }
    return spans;
}

std::string normalizeTraceID(std::string_view id) { return normalizeID(id); }

std::string normalizeSpanID(std::string_view id) { return normalizeID(id); }

base::Instant parseNanoTimestamp(std::string_view text) {
    if (text.empty()) return base::Instant::zero();
    // Unsigned arithmetic wraps by definition; the cast back gives the two's-complement value.
    uint64_t n = 0;
    // For "12a3" n goes 1, 12, 12, 123. A minus sign is skipped like any other character, so "-5"
    // gives 5, while 18446744073709551615 fills all 64 bits and becomes -1 in the cast.
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    return base::Instant::fromUnixNanos(static_cast<int64_t>(n));
}

std::optional<json::Object> convertAttributes(const std::vector<KeyValue>& attributes) {
    if (attributes.empty()) return std::nullopt;
    json::Object out;
    for (const KeyValue& kv : attributes) out[kv.Key] = getAnyValue(kv.Value);
    return out;
}

// A member counts as carried when it differs from its empty state, so an empty text, 0.0, false
// and an empty list fall through to null. The integer is tested by its text, so "0" is kept. The
// order of the tests decides if more than one member is filled.
json::Value getAnyValue(const AnyValue& value) {
    if (!value.StringValue.empty()) return json::Value(value.StringValue);
    // Kept as text: 64-bit integers do not survive a trip through a double.
    if (!value.IntValue.text.empty()) return json::Value(value.IntValue.text);
    if (value.DoubleValue != 0) return json::Value(value.DoubleValue);
    if (value.BoolValue) return json::Value(true);
    if (value.ArrayValue && !value.ArrayValue->Values.empty()) {
        json::Array items;
        items.reserve(value.ArrayValue->Values.size());
        for (const AnyValue& item : value.ArrayValue->Values) items.push_back(getAnyValue(item));
        return json::Value(std::move(items));
    }
    return json::Value(nullptr);
}

json::Array convertEvents(const std::vector<Event>& events) {
    json::Array out;
    out.reserve(events.size());
    for (const Event& e : events) {
        json::Object event{{"name", json::Value(e.Name)},
                           {"time", json::Value(parseNanoTimestamp(e.TimeUnixNano))}};
        if (auto attributes = convertAttributes(e.Attributes)) {
            event["attributes"] = json::Value(std::move(*attributes));
        }
        out.push_back(json::Value(std::move(event)));
    }
    return out;
}

std::string statusCodeName(int32_t code) {
    switch (code) {
        case 1:
            return "OK";
        case 2:
            return "ERROR";
        // Code 0 and any unlisted code, such as 7, share this name.
        default:
            return "UNSET";
    }
}

std::string spanKindName(int32_t kind) {
    switch (kind) {
        case 0:
            return "UNSPECIFIED";
        case 2:
            return "SERVER";
        case 3:
            return "CLIENT";
        case 4:
            return "PRODUCER";
        case 5:
            return "CONSUMER";
        // Covers kind 1 and every unlisted number, such as 9 or -1; only 0 is reported as
        // unspecified.
        default:
            return "INTERNAL";
    }
}

}  // namespace otel
