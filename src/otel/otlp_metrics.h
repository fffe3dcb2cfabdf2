// The OTLP metrics export request (ExportMetricsServiceRequest), as far as the receiver reads
// it. The JSON reader (lowerCamelCase keys, OTLP's JSON mapping) and the protobuf reader fill
// the same records. Fields not listed (description, unit, metadata, exemplars, the exponential
// histogram's buckets, scale and zero count, min and max) are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "otel/otlp_request.h"
#include "otel/otlp_values.h"

namespace otel {

// DataPointFlags: the point marks a gap and carries no value.
inline constexpr int64_t kFlagNoRecordedValue = 1;

// AggregationTemporality.
inline constexpr int32_t kTemporalityDelta = 1;
// The conversion compares with the delta value alone, so cumulative and 0 (unspecified) lead to
// the same metric type, without a suffix.
inline constexpr int32_t kTemporalityCumulative = 2;

// A point of a gauge or a sum; both kinds share this record. Its value sits in AsDouble or AsInt,
// and their set marks tell which one was sent. The conversion prefers AsDouble and takes 0 when
// neither is set.
struct NumberDataPoint {
    // Become the tags of every row made from the point, so their size counts once per row in
    // otlp_expansion.cpp.
    std::vector<Attribute> Attributes;
    Uint64 StartTimeUnixNano;
    // Zero means no time was given; the row then takes the time of receipt. The start time above
    // is read but does not reach the rows.
    Uint64 TimeUnixNano;
    OptionalDouble AsDouble;
    OptionalInt64 AsInt;
    // A bit mask: test single bits with &, as the conversion does with kFlagNoRecordedValue,
    // rather than comparing the whole number.
    int64_t Flags = 0;
};

// One point yields a count row, a sum row if Sum is set, and a row per bucket. histogramRows in
// otlp_expansion.cpp relies on this figure, 2 + BucketCounts.size(), as its upper bound.
struct HistogramDataPoint {
    std::vector<Attribute> Attributes;
    Uint64 StartTimeUnixNano;
    Uint64 TimeUnixNano;
    Uint64 Count;
    // The set mark matters here: a histogram without a sum gets no _sum row, which differs from a
    // sum of 0.
    OptionalDouble Sum;
    std::vector<Uint64> BucketCounts;  // one more than ExplicitBounds: the last is +Inf
    // Upper bounds, matched to BucketCounts by index: with bounds {10, 50}, count 0 is for values
    // up to 10, count 1 for those above 10 up to 50, and count 2 has no bound of its own.
    std::vector<double> ExplicitBounds;
    int64_t Flags = 0;
};

// Has no bucket fields, so a point can give at most two rows, count and sum. Reading the buckets
// as well would also mean raising exponentialRows in otlp_expansion.cpp.
struct ExponentialHistogramDataPoint {
    std::vector<Attribute> Attributes;
    Uint64 StartTimeUnixNano;
    Uint64 TimeUnixNano;
    Uint64 Count;
    OptionalDouble Sum;
    int64_t Flags = 0;
};

// Doubles that OTLP's JSON mapping may write as "NaN" or "Infinity" are OptionalDouble.
struct ValueAtQuantile {
    // Becomes the text of the quantile tag, and is tested for being finite along with Value before
    // the point is accepted.
    OptionalDouble Quantile;
    OptionalDouble Value;
};

// One point yields a count row, a sum row and a row per quantile. Unlike for histograms, the sum
// row is written whether or not Sum is set.
struct SummaryDataPoint {
    std::vector<Attribute> Attributes;
    Uint64 StartTimeUnixNano;
    Uint64 TimeUnixNano;
    Uint64 Count;
    OptionalDouble Sum;
    std::vector<ValueAtQuantile> QuantileValues;
    int64_t Flags = 0;
};

// Gauges carry no temporality, so their metric type never gets the "_delta" suffix.
struct Gauge {
    std::vector<NumberDataPoint> DataPoints;
};

struct Sum {
    std::vector<NumberDataPoint> DataPoints;
    // Stays 0, unspecified, when the sender leaves it out, and is then treated like cumulative.
    int32_t AggregationTemporality = 0;
    // Chooses between the types counter (true) and updowncounter (false), so a sum that omits it
    // is stored as updowncounter.
    bool IsMonotonic = false;
};

struct Histogram {
    std::vector<HistogramDataPoint> DataPoints;
    int32_t AggregationTemporality = 0;
};

struct ExponentialHistogram {
    std::vector<ExponentialHistogramDataPoint> DataPoints;
    int32_t AggregationTemporality = 0;
};

struct Summary {
    std::vector<SummaryDataPoint> DataPoints;
};

// One of the five data kinds is set (protobuf's oneof: the reader keeps the last one seen).
struct Metric {
    // The base name of the rows; histograms and summaries append _count, _sum or _bucket to it.
    std::string Name;
    // Each member has the name of its type and hides it inside the struct, so the types must be
    // written with otel:: here. The conversion tests the members in this order and uses the first
    // one set.
    std::optional<otel::Gauge> Gauge;
    std::optional<otel::Sum> Sum;
    std::optional<otel::Histogram> Histogram;
    std::optional<otel::ExponentialHistogram> ExponentialHistogram;
    std::optional<otel::Summary> Summary;
};

struct ScopeMetrics {
    // Read from the request, but the metric rows carry nothing of it.
    InstrumentationScope Scope;
    std::vector<Metric> Metrics;
};

// All metrics below share this resource, from which the conversion takes the service and host of
// each row.
struct ResourceMetrics {
    otel::Resource Resource;
    std::vector<otel::ScopeMetrics> ScopeMetrics;
};

struct ExportMetricsServiceRequest {
    std::vector<otel::ResourceMetrics> ResourceMetrics;
};

}  // namespace otel

// These specializations tie each JSON key to the member it fills. They stand outside namespace
// otel because Describe belongs to json, and must be visible before code that reads the type from
// JSON. A new member needs an entry here and handling in the protobuf reader, or one of the two
// encodings leaves it at its default.
template <>
struct json::Describe<otel::NumberDataPoint> {
    using T = otel::NumberDataPoint;
    static constexpr auto fields = std::make_tuple(
        json::field("attributes", &T::Attributes),
        json::field("startTimeUnixNano", &T::StartTimeUnixNano),
        json::field("timeUnixNano", &T::TimeUnixNano), json::field("asDouble", &T::AsDouble),
        json::field("asInt", &T::AsInt), json::field("flags", &T::Flags));
};

template <>
struct json::Describe<otel::HistogramDataPoint> {
    using T = otel::HistogramDataPoint;
    // The keys bucketCounts and explicitBounds fill two separate lists; nothing here checks that
    // their lengths fit together. The conversion copes by index.
    static constexpr auto fields = std::make_tuple(
        json::field("attributes", &T::Attributes),
        json::field("startTimeUnixNano", &T::StartTimeUnixNano),
        json::field("timeUnixNano", &T::TimeUnixNano), json::field("count", &T::Count),
        json::field("sum", &T::Sum), json::field("bucketCounts", &T::BucketCounts),
        json::field("explicitBounds", &T::ExplicitBounds), json::field("flags", &T::Flags));
};

template <>
struct json::Describe<otel::ExponentialHistogramDataPoint> {
    using T = otel::ExponentialHistogramDataPoint;
    // Leaves out scale, zeroCount and the positive and negative buckets, which have no member to
    // go to.
    static constexpr auto fields = std::make_tuple(
        json::field("attributes", &T::Attributes),
        json::field("startTimeUnixNano", &T::StartTimeUnixNano),
        json::field("timeUnixNano", &T::TimeUnixNano), json::field("count", &T::Count),
        json::field("sum", &T::Sum), json::field("flags", &T::Flags));
};

template <>
struct json::Describe<otel::ValueAtQuantile> {
    using T = otel::ValueAtQuantile;
    // Both are OptionalDouble so that a "NaN" text can be read and then refused for its own point,
    // instead of failing the whole request.
    static constexpr auto fields =
        std::make_tuple(json::field("quantile", &T::Quantile), json::field("value", &T::Value));
};

template <>
struct json::Describe<otel::SummaryDataPoint> {
    using T = otel::SummaryDataPoint;
    static constexpr auto fields = std::make_tuple(
        json::field("attributes", &T::Attributes),
        json::field("startTimeUnixNano", &T::StartTimeUnixNano),
        json::field("timeUnixNano", &T::TimeUnixNano), json::field("count", &T::Count),
        json::field("sum", &T::Sum), json::field("quantileValues", &T::QuantileValues),
        json::field("flags", &T::Flags));
};

template <>
struct json::Describe<otel::Gauge> {
    static constexpr auto fields =
        std::make_tuple(json::field("dataPoints", &otel::Gauge::DataPoints));
};

template <>
struct json::Describe<otel::Sum> {
    using T = otel::Sum;
    // The keys aggregationTemporality and isMonotonic together decide the metric type of the rows,
    // for example counter_delta for 1 and true.
    static constexpr auto fields =
        std::make_tuple(json::field("dataPoints", &T::DataPoints),
                        json::field("aggregationTemporality", &T::AggregationTemporality),
                        json::field("isMonotonic", &T::IsMonotonic));
};

template <>
struct json::Describe<otel::Histogram> {
    using T = otel::Histogram;
    static constexpr auto fields =
        std::make_tuple(json::field("dataPoints", &T::DataPoints),
                        json::field("aggregationTemporality", &T::AggregationTemporality));
};

template <>
struct json::Describe<otel::ExponentialHistogram> {
    using T = otel::ExponentialHistogram;
    static constexpr auto fields =
        std::make_tuple(json::field("dataPoints", &T::DataPoints),
                        json::field("aggregationTemporality", &T::AggregationTemporality));
};

template <>
struct json::Describe<otel::Summary> {
    static constexpr auto fields =
        std::make_tuple(json::field("dataPoints", &otel::Summary::DataPoints));
};

template <>
struct json::Describe<otel::Metric> {
    using T = otel::Metric;
    // The five kinds are separate optional members, so a metric of a kind not listed here ends up
    // with none set and gives no rows.
    static constexpr auto fields =
        std::make_tuple(json::field("name", &T::Name), json::field("gauge", &T::Gauge),
                        json::field("sum", &T::Sum), json::field("histogram", &T::Histogram),
                        json::field("exponentialHistogram", &T::ExponentialHistogram),
                        json::field("summary", &T::Summary));
};

template <>
struct json::Describe<otel::ScopeMetrics> {
    using T = otel::ScopeMetrics;
    static constexpr auto fields =
        std::make_tuple(json::field("scope", &T::Scope), json::field("metrics", &T::Metrics));
};

template <>
struct json::Describe<otel::ResourceMetrics> {
    using T = otel::ResourceMetrics;
    static constexpr auto fields = std::make_tuple(json::field("resource", &T::Resource),
                                                   json::field("scopeMetrics", &T::ScopeMetrics));
};

template <>
struct json::Describe<otel::ExportMetricsServiceRequest> {
    // The root of the request: without this key the list stays empty, and the conversion gives no
    // rows and no rejections.
    static constexpr auto fields = std::make_tuple(
        json::field("resourceMetrics", &otel::ExportMetricsServiceRequest::ResourceMetrics));
};
