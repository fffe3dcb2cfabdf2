// Conversion of OTLP metric data points into rows of table metrics. Pure functions, no I/O.
//
// One row per gauge or sum point (metric_type gauge, counter for a monotonic sum,
// updowncounter otherwise, "_delta" appended for delta temporality); a histogram point
// becomes NAME_count, NAME_sum (when it has a sum) and one NAME_bucket row per bucket with
// the tag le (cumulative counts, the last le "+Inf"), metric_type histogram; an exponential
// histogram point NAME_count and NAME_sum, metric_type exponential_histogram; a summary point
// NAME_count, NAME_sum and one NAME row per quantile with the tag quantile, metric_type
// summary. Tags are the point's attributes as texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/instant.h"
#include "otel/otlp_metrics.h"
#include "telemetry/records.h"

namespace otel {

struct MetricRows {
    std::vector<telemetry::Metric> rows;
    // The data point each row came from, numbered over the accepted points.
    std::vector<size_t> pointOfRow;
    size_t acceptedPoints = 0;
    // Points refused before storage (a value that is not finite), and the first reason.
    size_t rejectedPoints = 0;
    std::string firstReason;
};

// Points flagged "no recorded value" make no row and are neither accepted nor rejected.
// Points without a time of their own take `receivedAt`.
MetricRows convertMetrics(const ExportMetricsServiceRequest& request,
                          const base::Instant& receivedAt);

}  // namespace otel
