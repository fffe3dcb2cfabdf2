// Conversion of OTLP log records into rows of table logs. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "otel/otlp_logs.h"
#include "telemetry/records.h"

namespace otel {

// One record per log record, in request order: resource by resource, scope by scope. Records
// without a time of their own (neither time_unix_nano nor observed_time_unix_nano) take
// `receivedAt`.
std::vector<telemetry::LogEntry> convertLogs(const ExportLogsServiceRequest& request,
                                             const base::Instant& receivedAt);

// severity_text lower-cased; without one, the short name of severity_number (trace, debug,
// info, warn, error, fatal); else empty.
std::string severityLevel(std::string_view severityText, int32_t severityNumber);

// A text body as it is, no body as the empty text, any other body as its JSON text.
std::string bodyText(const PlainValue& body);

}  // namespace otel
