// A bound on what converting a request may copy. Converting copies texts from one place of a
// request into many rows: a resource's service and host into every span, log record or data
// point of it, a scope's name into every span, a metric's name and a point's attributes into
// every row of a histogram (each row with its own tag map). A small body can therefore ask
// for far more memory than it takes (a 1 MB service name over a million spans, thousands of
// tags over thousands of buckets), so a request that would copy more than kMaxCopiedBytes is
// refused before it is converted. Legitimate exports copy a small fraction of their own size.
#pragma once

#include <cstddef>

#include "otel/otlp_logs.h"
#include "otel/otlp_metrics.h"
#include "otel/otlp_request.h"

namespace otel {

inline constexpr size_t kMaxCopiedBytes = size_t{256} << 20;

// The bytes conversion would copy, saturating at SIZE_MAX.
size_t copiedBytes(const ExportTraceServiceRequest& request);
size_t copiedBytes(const ExportLogsServiceRequest& request);
size_t copiedBytes(const ExportMetricsServiceRequest& request);

}  // namespace otel
