// Conversion of OTLP log records into log rows.
#include "otel/otlp_logs_convert.h"

#include "base/unicode.h"
#include "otel/otlp_attributes.h"
#include "otel/otlp_convert.h"

namespace otel {

namespace {

// Every source of a log row that came through OTLP.
constexpr std::string_view kSource = "otlp";

// Takes the event's own time first, then the observed time, then the arrival time. Zero counts as
// absent in both fields, since neither carries a separate "set" mark.
base::Instant recordTime(const LogRecord& r, const base::Instant& receivedAt) {
    // Nanoseconds past 2262 wrap like the trace times do.
    if (r.TimeUnixNano.value != 0)
        return base::Instant::fromUnixNanos(static_cast<int64_t>(r.TimeUnixNano.value));
    if (r.ObservedTimeUnixNano.value != 0)
        return base::Instant::fromUnixNanos(static_cast<int64_t>(r.ObservedTimeUnixNano.value));
    return receivedAt;
}

}  // namespace

std::vector<telemetry::LogEntry> convertLogs(const ExportLogsServiceRequest& request,
                                             const base::Instant& receivedAt) {
    std::vector<telemetry::LogEntry> out;
    for (const ResourceLogs& rl : request.ResourceLogs) {
        // Looked up once per resource and then copied into each of its records. resourceBytes in
        // otlp_expansion.cpp counts these same three texts, so another resource text copied here
        // has to be counted there too.
        const std::string service = serviceName(rl.Resource);
        const std::string host = resourceText(rl.Resource, "host.name");
        const std::string container = resourceText(rl.Resource, "container.id");
        for (const ScopeLogs& sl : rl.ScopeLogs) {
            for (const LogRecord& r : sl.LogRecords) {
                // The reference is good only until the next emplace_back may move the rows, so
                // each row is filled completely within its own iteration.
                telemetry::LogEntry& e = out.emplace_back();
                e.Timestamp = recordTime(r, receivedAt);
                e.Service = service;
                e.Host = host;
                e.Level = severityLevel(r.SeverityText, r.SeverityNumber);
                e.Message = bodyText(r.Body);
                e.TraceID = normalizeTraceID(r.TraceID);
                e.SpanID = normalizeSpanID(r.SpanID);
                e.Source = kSource;
                e.ContainerID = container;
                e.Attributes = attributeObject(r.Attributes);
            }
        }
    }
    return out;
}

std::string severityLevel(std::string_view severityText, int32_t severityNumber) {
    // A text wins over the number even when they disagree: "Information" with number 17 gives
    // "information", not "error".
    if (!severityText.empty()) return base::toLowerUnicode(severityText);
    // SeverityNumber: four steps per level, TRACE = 1..4 up to FATAL = 21..24.
    static constexpr const char* kLevels[] = {"trace", "debug", "info", "warn", "error", "fatal"};
    // Keeps the index below within 0..5; 0, the unspecified severity, ends here as the empty text.
    if (severityNumber < 1 || severityNumber > 24) return {};
    // Integer division groups the four steps: 9 and 12 both give index 2, "info", while 13 gives
    // 3, "warn".
    return kLevels[(severityNumber - 1) / 4];
}

std::string bodyText(const PlainValue& body) { return plainText(body.value); }

}  // namespace otel
