// What converting an OTLP request copies into its rows, counted before converting.
#include "otel/otlp_expansion.h"

#include <limits>
#include <string>

#include "otel/otlp_convert.h"

namespace otel {

namespace {

// Saturating arithmetic: a hostile request must not wrap the count around to a small one.
size_t add(size_t a, size_t b) {
    return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

size_t times(size_t a, size_t n) {
    if (n != 0 && a > std::numeric_limits<size_t>::max() / n)
        return std::numeric_limits<size_t>::max();
    return a * n;
}

// The text of a value as a tag, roughly: numbers and booleans as a short text.
size_t valueBytes(const json::Value& v) {
    constexpr size_t kScalar = 24;
    if (v.is<std::string>()) return v.as<std::string>().size();
    size_t total = kScalar;
    if (v.is<json::Array>()) {
        for (const json::Value& item : v.as<json::Array>()) total = add(total, valueBytes(item));
    } else if (v.is<json::Object>()) {
        for (const auto& [key, item] : v.as<json::Object>())
            total = add(total, add(key.size(), valueBytes(item)));
    }
    return total;
}

// Each tag of each row is a node of its own map: its key and text plus the node itself.
constexpr size_t kTagNodeBytes = 96;

size_t attributeBytes(const std::vector<Attribute>& attributes) {
    size_t total = 0;
    for (const Attribute& a : attributes)
        total = add(total, add(a.Key.size() + kTagNodeBytes, valueBytes(a.Value.value)));
    return total;
}

size_t resourceBytes(const Resource& resource) {
    return serviceName(resource).size() + resourceText(resource, "host.name").size() +
           resourceText(resource, "container.id").size();
}

// Each row of a point copies the resource's texts, the metric's name and the point's tags.
template <class Point>
size_t pointBytes(const std::vector<Point>& points, size_t perRow, size_t (*rows)(const Point&)) {
    size_t total = 0;
    for (const Point& p : points)
        total = add(total, times(add(perRow, attributeBytes(p.Attributes)), rows(p)));
    return total;
}

size_t oneRow(const NumberDataPoint&) { return 1; }
size_t histogramRows(const HistogramDataPoint& p) { return 2 + p.BucketCounts.size(); }
size_t exponentialRows(const ExponentialHistogramDataPoint&) { return 2; }
size_t summaryRows(const SummaryDataPoint& p) { return 2 + p.QuantileValues.size(); }

size_t metricBytes(const Metric& m, size_t resource) {
    // A row itself (record and statement), the longest suffix it adds to the name
    // ("_bucket") and the tag it may add: a bucket count of 8 bytes becomes a whole row.
    constexpr size_t kRowBytes = 512;
    const size_t perRow = add(resource, m.Name.size() + kRowBytes);
    size_t total = 0;
    if (m.Gauge) total = add(total, pointBytes(m.Gauge->DataPoints, perRow, &oneRow));
    if (m.Sum) total = add(total, pointBytes(m.Sum->DataPoints, perRow, &oneRow));
    if (m.Histogram)
        total = add(total, pointBytes(m.Histogram->DataPoints, perRow, &histogramRows));
    if (m.ExponentialHistogram) {
        total =
            add(total, pointBytes(m.ExponentialHistogram->DataPoints, perRow, &exponentialRows));
    }
    if (m.Summary) total = add(total, pointBytes(m.Summary->DataPoints, perRow, &summaryRows));
    return total;
}

}  // namespace

size_t copiedBytes(const ExportTraceServiceRequest& request) {
    size_t total = 0;
    for (const ResourceSpans& rs : request.ResourceSpans) {
        const size_t service = serviceName(rs.Resource).size();
        for (const ScopeSpans& ss : rs.ScopeSpans) {
            const size_t perSpan = service + ss.Scope.Name.size() + ss.Scope.Version.size();
            total = add(total, times(perSpan, ss.Spans.size()));
        }
    }
    return total;
}

size_t copiedBytes(const ExportLogsServiceRequest& request) {
    size_t total = 0;
    for (const ResourceLogs& rl : request.ResourceLogs) {
        const size_t perRecord = resourceBytes(rl.Resource);
        for (const ScopeLogs& sl : rl.ScopeLogs)
            total = add(total, times(perRecord, sl.LogRecords.size()));
    }
    return total;
}

size_t copiedBytes(const ExportMetricsServiceRequest& request) {
    size_t total = 0;
    for (const ResourceMetrics& rm : request.ResourceMetrics) {
        const size_t resource = resourceBytes(rm.Resource);
        for (const ScopeMetrics& sm : rm.ScopeMetrics) {
            for (const Metric& m : sm.Metrics) total = add(total, metricBytes(m, resource));
        }
    }
    return total;
}

}  // namespace otel
