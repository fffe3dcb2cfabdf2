// The protobuf reader of ExportMetricsServiceRequest. Metric.data and NumberDataPoint.value
// are oneofs: the member read last is the one kept.
#include <cstdint>
#include <optional>
#include <vector>

#include "otel/otlp_proto.h"
#include "otel/otlp_proto_fields.h"
#include "otel/otlp_proto_shared.h"

namespace otel {

namespace {

using proto::assignTextField;
using proto::doubleField;
using proto::fixed64Field;
using proto::int32Field;
using proto::lengthField;
using proto::pbf_reader;
using proto::readItem;
using proto::sfixed64Field;
using proto::skipField;
using proto::varintField;
using proto::Wire;

// Passed down to the accessors purely to name the message in wire type errors; they play no part
// in choosing how a field is read.
constexpr const char* kRequest = "ExportMetricsServiceRequest";
constexpr const char* kResourceMetrics = "ResourceMetrics";
constexpr const char* kScopeMetrics = "ScopeMetrics";
constexpr const char* kMetric = "Metric";
constexpr const char* kGauge = "Gauge";
constexpr const char* kSum = "Sum";
constexpr const char* kHistogram = "Histogram";
constexpr const char* kExponentialHistogram = "ExponentialHistogram";
constexpr const char* kSummary = "Summary";
constexpr const char* kNumberDataPoint = "NumberDataPoint";
constexpr const char* kHistogramDataPoint = "HistogramDataPoint";
constexpr const char* kExponentialHistogramDataPoint = "ExponentialHistogramDataPoint";
constexpr const char* kSummaryDataPoint = "SummaryDataPoint";
constexpr const char* kValueAtQuantile = "ValueAtQuantile";

// DataPointFlags travel as uint32.
int64_t flagsField(pbf_reader& r, const char* message) {
    // The cast to uint32 drops any higher bits before the value is widened, so the result is not
    // negative: 0xFFFFFFFF becomes 4294967295, not -1.
    return static_cast<uint32_t>(varintField(r, message));
}

// The `true` records that the field was on the wire, so a sum or quantile sent as 0.0 stays
// distinct from one that was not sent.
OptionalDouble optionalDoubleField(pbf_reader& r, const char* message) {
    return {true, doubleField(r, message)};
}

// repeated fixed64 and repeated double: packed (one length-delimited field holding them
// all) or one value per field.
void expectRepeated64(pbf_reader& r, const char* message) {
    // Must run before the value is read: both checks look at the field while the reader still
    // stands at its start.
    if (r.wire_type() != Wire::fixed64 && r.wire_type() != Wire::length_delimited) {
        proto::failWireType(r, message, "1 or 2");
    }
    // The packed getters read the length themselves and keep 32 bits of it, so an oversized length
    // has to be refused first.
    if (r.wire_type() == Wire::length_delimited) proto::checkLength(r);
}

// Adds to `out` and does not replace it, because a sender may split one repeated field. A packed
// field with 3 and 4 followed by a single fixed64 of 5 gives 3, 4, 5.
void appendBucketCounts(pbf_reader& r, const char* message, std::vector<Uint64>& out) {
    expectRepeated64(r, message);
    if (r.wire_type() == Wire::fixed64) {
        out.push_back({r.get_fixed64()});
        return;
    }
    // Each element takes eight bytes, so a payload of 16 bytes holds two counts. A length that is
    // not a multiple of eight ends in the packed length text of errorText.
    const auto packed = r.get_packed_fixed64();
    // Sized exactly for the first field, which is usually the whole list. Later fields rely on the
    // vector's own growth, since an exact reserve for each small piece would move the list each
    // time.
    if (out.empty()) out.reserve(packed.size());
    for (const uint64_t count : packed) out.push_back({count});
}

// The same two encodings as the bucket counts, with the elements taken as doubles; values are
// appended in wire order.
void appendDoubles(pbf_reader& r, const char* message, std::vector<double>& out) {
    expectRepeated64(r, message);
    if (r.wire_type() == Wire::fixed64) {
        out.push_back(r.get_double());
        return;
    }
    const auto packed = r.get_packed_double();
    out.insert(out.end(), packed.begin(), packed.end());
}

// Reads one point for both Gauge and Sum, which share this point type.
void readNumberDataPoint(std::string_view bytes, NumberDataPoint& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 7:
                readItem(r, kNumberDataPoint, out.Attributes, proto::readAttribute);
                break;
            case 2:
                out.StartTimeUnixNano.value = fixed64Field(r, kNumberDataPoint);
                break;
            case 3:
                out.TimeUnixNano.value = fixed64Field(r, kNumberDataPoint);
                break;
            case 4:
                // Setting one member of the value oneof empties the other. A point with field 4 =
                // 1.5 and then field 6 = 7 ends with AsInt {true, 7} and an empty AsDouble; in the
                // opposite order the double stays.
                out.AsDouble = optionalDoubleField(r, kNumberDataPoint);
                out.AsInt = {};
                break;
            case 6:
                // Field 6 is eight fixed bytes holding a signed number, so an integer sent as a
                // varint is refused with "want 1".
                out.AsInt = {true, sfixed64Field(r, kNumberDataPoint)};
                out.AsDouble = {};
                break;
            case 8:
                out.Flags = flagsField(r, kNumberDataPoint);
                break;
            default:
                skipField(r);
        }
    }
}

// The counts and the bounds arrive in separate fields and are filled independently, in whichever
// order the sender wrote them. Fields without a case, such as the exemplars, are passed over by
// skipField, which still refuses a length that runs past the message.
void readHistogramDataPoint(std::string_view bytes, HistogramDataPoint& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 9:
                readItem(r, kHistogramDataPoint, out.Attributes, proto::readAttribute);
                break;
            case 2:
                out.StartTimeUnixNano.value = fixed64Field(r, kHistogramDataPoint);
                break;
            case 3:
                out.TimeUnixNano.value = fixed64Field(r, kHistogramDataPoint);
                break;
            case 4:
                out.Count.value = fixed64Field(r, kHistogramDataPoint);
                break;
            case 5:
                // An absent sum stays unset and is not taken for zero.
                out.Sum = optionalDoubleField(r, kHistogramDataPoint);
                break;
            case 6:
                appendBucketCounts(r, kHistogramDataPoint, out.BucketCounts);
                break;
            case 7:
                appendDoubles(r, kHistogramDataPoint, out.ExplicitBounds);
                break;
            case 10:
                out.Flags = flagsField(r, kHistogramDataPoint);
                break;
            default:
                skipField(r);
        }
    }
}

// Keeps the attributes, times, count, sum and flags. Fields 6 to 9, the scale, zero count and both
// bucket ranges, go to the default case and are not stored. Attributes are field 1 here, unlike
// field 9 in HistogramDataPoint, so the numbers cannot be copied between these readers.
void readExponentialHistogramDataPoint(std::string_view bytes, ExponentialHistogramDataPoint& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                readItem(r, kExponentialHistogramDataPoint, out.Attributes, proto::readAttribute);
                break;
            case 2:
                out.StartTimeUnixNano.value = fixed64Field(r, kExponentialHistogramDataPoint);
                break;
            case 3:
                out.TimeUnixNano.value = fixed64Field(r, kExponentialHistogramDataPoint);
                break;
            case 4:
                out.Count.value = fixed64Field(r, kExponentialHistogramDataPoint);
                break;
            case 5:
                out.Sum = optionalDoubleField(r, kExponentialHistogramDataPoint);
                break;
            case 10:
                out.Flags = flagsField(r, kExponentialHistogramDataPoint);
                break;
            default:
                skipField(r);
        }
    }
}

// Quantile 0 and value 0 are meaningful, so both members carry a presence flag.
void readValueAtQuantile(std::string_view bytes, ValueAtQuantile& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                out.Quantile = optionalDoubleField(r, kValueAtQuantile);
                break;
            case 2:
                out.Value = optionalDoubleField(r, kValueAtQuantile);
                break;
            default:
                skipField(r);
        }
    }
}

// Quantile values are messages and go through readItem, unlike the plain numbers of a histogram,
// so they are counted and charged before the list is sized.
void readSummaryDataPoint(std::string_view bytes, SummaryDataPoint& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 7:
                readItem(r, kSummaryDataPoint, out.Attributes, proto::readAttribute);
                break;
            case 2:
                out.StartTimeUnixNano.value = fixed64Field(r, kSummaryDataPoint);
                break;
            case 3:
                out.TimeUnixNano.value = fixed64Field(r, kSummaryDataPoint);
                break;
            case 4:
                out.Count.value = fixed64Field(r, kSummaryDataPoint);
                break;
            case 5:
                out.Sum = optionalDoubleField(r, kSummaryDataPoint);
                break;
            case 6:
                readItem(r, kSummaryDataPoint, out.QuantileValues, readValueAtQuantile);
                break;
            case 8:
                out.Flags = flagsField(r, kSummaryDataPoint);
                break;
            default:
                skipField(r);
        }
    }
}

// Gauge, Sum, Histogram, ExponentialHistogram and Summary: data_points (1) of their point
// type, and for some the aggregation temporality (2) and monotonicity (3).
template <class Data, class Point>
void readData(std::string_view bytes, Data& out, const char* message,
              void (*readPoint)(std::string_view, Point&)) {
    // `out` may already hold points from an earlier copy of the same data kind; readItem then
    // appends to them.
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                readItem(r, message, out.DataPoints, readPoint);
                break;
            case 2:
                // The member test depends on the template's Data, so a kind without it compiles
                // just the skipping branch. Field 2 of such a kind is passed over as unknown, with
                // no wire type demanded.
                if constexpr (requires { out.AggregationTemporality; })
                    out.AggregationTemporality = int32Field(r, message);
                else
                    skipField(r);
                break;
            case 3:
                // A varint other than 0 counts as true, so 2 gives the same result as 1.
                if constexpr (requires { out.IsMonotonic; })
                    out.IsMonotonic = varintField(r, message) != 0;
                else
                    skipField(r);
                break;
            default:
                skipField(r);
        }
    }
}

// The data kind `member` of the oneof, kept when it is the one already set (a second
// occurrence merges into it), else the only one set.
template <class Data>
Data& chooseData(Metric& metric, std::optional<Data> Metric::*member) {
    // The five resets keep at most one kind set, and a new kind has to be added to them. Gauge,
    // then Sum, leaves the Sum alone; Gauge, then Gauge, leaves one Gauge with the points of both.
    // The returned reference lasts until a different kind is chosen for this metric.
    if (!(metric.*member)) {
        metric.Gauge.reset();
        metric.Sum.reset();
        metric.Histogram.reset();
        metric.ExponentialHistogram.reset();
        metric.Summary.reset();
        (metric.*member).emplace();
    }
    return *(metric.*member);
}

// Of the descriptive fields only the name is kept; description and unit are skipped. A metric
// without a data field ends with no kind set.
void readMetric(std::string_view bytes, Metric& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                assignTextField(r, kMetric, out.Name);
                break;
            case 5:
                // C++ leaves the order of the two argument calls open. Either order works, as
                // lengthField touches only the reader and chooseData only the metric. If the wire
                // type is wrong, the throw ends the whole decode, so a kind already reset does not
                // matter.
                readData(lengthField(r, kMetric), chooseData(out, &Metric::Gauge), kGauge,
                         readNumberDataPoint);
                break;
            case 7:
                readData(lengthField(r, kMetric), chooseData(out, &Metric::Sum), kSum,
                         readNumberDataPoint);
                break;
            case 9:
                readData(lengthField(r, kMetric), chooseData(out, &Metric::Histogram), kHistogram,
                         readHistogramDataPoint);
                break;
            case 10:
                // The point reader's parameter fixes Point for readData, so it has to match the
                // element type of this kind's DataPoints.
                readData(lengthField(r, kMetric), chooseData(out, &Metric::ExponentialHistogram),
                         kExponentialHistogram, readExponentialHistogramDataPoint);
                break;
            case 11:
                readData(lengthField(r, kMetric), chooseData(out, &Metric::Summary), kSummary,
                         readSummaryDataPoint);
                break;
            default:
                skipField(r);
        }
    }
}

// Ties the shared walk to the metrics types. The order of the initialisers follows Envelope's
// members: the three lists from the outside in, the item reader, then the names.
constexpr proto::Envelope<ExportMetricsServiceRequest, ResourceMetrics, ScopeMetrics, Metric>
    kEnvelope{&ExportMetricsServiceRequest::ResourceMetrics,
              &ResourceMetrics::ScopeMetrics,
              &ScopeMetrics::Metrics,
              readMetric,
              {kRequest, kResourceMetrics, kScopeMetrics}};

}  // namespace

// Returns no error on success, also for empty input, which gives an empty request. After a failure
// `out` may hold what was read up to that point.
json::DecodeError decodeProto(std::string_view bytes, ExportMetricsServiceRequest& out) {
    return kEnvelope.decode(bytes, out);
}

}  // namespace otel
