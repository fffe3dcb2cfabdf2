// Conversion of OTLP metric data points into metric rows.
#include "otel/otlp_metrics_convert.h"

#include <cmath>
#include <map>
#include <string_view>

#include "json/writer.h"
#include "otel/otlp_attributes.h"
#include "otel/otlp_convert.h"

namespace otel {

namespace {

using Tags = std::map<std::string, std::string>;

// The rows of one resource, point by point.
class PointWriter {
  public:
    // Reads service and host once for all points of the resource. The writer keeps a reference to
    // `out`, which must outlive it, and appends to it, so several writers in turn can fill one
    // result.
    PointWriter(MetricRows& out, const Resource& resource, const base::Instant& receivedAt)
        : out_(out),
          service_(serviceName(resource)),
          host_(resourceText(resource, "host.name")),
          receivedAt_(receivedAt) {}

    // Starts a point; false (and nothing written) when it carries no value or is rejected.
    template <class Point>
    bool begin(const Point& p, const std::string& metricName, bool finite) {
        // Tested before the value, so a flagged point is passed over silently even if its value is
        // not finite.
        if (p.Flags & kFlagNoRecordedValue) return false;
        if (!finite) {
            // The old count is compared, so only the first refusal of the whole request sets the
            // reason; later ones just raise the count.
            if (out_.rejectedPoints++ == 0) {
                out_.firstReason =
                    "data point of metric \"" + metricName + "\" has a non-finite value";
            }
            return false;
        }
        time_ = p.TimeUnixNano.value != 0
                    ? base::Instant::fromUnixNanos(static_cast<int64_t>(p.TimeUnixNano.value))
                    : receivedAt_;
        tags_ = attributeTexts(p.Attributes);
        // Takes the number before the increment: the first accepted point is 0, and every row
        // until the next begin is filed under it.
        point_ = out_.acceptedPoints++;
        return true;
    }

    // Writes a row with the point's plain tags. Both forms of row rely on a begin that returned
    // true, which sets the time, tags and point number they use.
    void row(std::string name, double value, const std::string& type) {
        row(name, value, type, tags_);
    }

    void row(std::string name, double value, const std::string& type, Tags tags) {
        telemetry::Metric& m = out_.rows.emplace_back();
        m.Timestamp = time_;
        m.Service = service_;
        m.Host = host_;
        m.Name = std::move(name);
        m.Value = value;
        m.MetricType = type;
        m.Tags = std::move(tags);
        // Appended together with the row, so that pointOfRow[i] always belongs to rows[i].
        out_.pointOfRow.push_back(point_);
    }

    // The current point's tags with one more.
    Tags tagsWith(const char* key, std::string value) const {
        // Works on a copy, because the point's later rows need the tags without this addition. An
        // attribute that already uses the key is overwritten, so the bucket's own "le" wins over
        // one sent by the client.
        Tags tags = tags_;
        tags.insert_or_assign(key, std::move(value));
        return tags;
    }

  private:
    MetricRows& out_;
    const std::string service_;
    const std::string host_;
    const base::Instant receivedAt_;
    base::Instant time_;
    Tags tags_;
    size_t point_ = 0;
};

// Only delta changes the name: "counter" becomes "counter_delta" for 1 and stays "counter" for 2
// or 0.
std::string withTemporality(std::string type, int32_t temporality) {
    if (temporality == kTemporalityDelta) type += "_delta";
    return type;
}

// Goes through the JSON writer, so le and quantile tags are spelled as JSON spells the number.
std::string numberText(double d) { return json::write(json::Value(d)); }

double pointValue(const NumberDataPoint& p) {
    if (p.AsDouble.set) return p.AsDouble.value;
    // Rows store doubles, so integers beyond 2^53 in size may be rounded.
    if (p.AsInt.set) return static_cast<double>(p.AsInt.value);
    return 0;
}

void numberPoints(PointWriter& w, const Metric& m, const std::vector<NumberDataPoint>& points,
                  const std::string& type) {
    for (const NumberDataPoint& p : points) {
        const double value = pointValue(p);
        if (w.begin(p, m.Name, std::isfinite(value))) w.row(m.Name, value, type);
    }
}

void histogramPoints(PointWriter& w, const Metric& m, const Histogram& h) {
    const std::string type = withTemporality("histogram", h.AggregationTemporality);
    for (const HistogramDataPoint& p : h.DataPoints) {
        // begin comes before the first row, so a refused point leaves none behind.
        if (!w.begin(p, m.Name, std::isfinite(p.Sum.value))) continue;
        w.row(m.Name + "_count", static_cast<double>(p.Count.value), type);
        if (p.Sum.set) w.row(m.Name + "_sum", p.Sum.value, type);
        uint64_t cumulative = 0;
        for (size_t i = 0; i < p.BucketCounts.size(); ++i) {
            // Buckets arrive with their own counts and are stored as running totals: bounds {1, 5}
            // with counts {2, 3, 4} give le 1 = 2, le 5 = 5 and le +Inf = 9.
            cumulative += p.BucketCounts[i].value;
            std::string le = i < p.ExplicitBounds.size() ? numberText(p.ExplicitBounds[i]) : "+Inf";
            w.row(m.Name + "_bucket", static_cast<double>(cumulative), type,
                  w.tagsWith("le", std::move(le)));
        }
    }
}

void exponentialHistogramPoints(PointWriter& w, const Metric& m, const ExponentialHistogram& h) {
    const std::string type = withTemporality("exponential_histogram", h.AggregationTemporality);
    for (const ExponentialHistogramDataPoint& p : h.DataPoints) {
        if (!w.begin(p, m.Name, std::isfinite(p.Sum.value))) continue;
        w.row(m.Name + "_count", static_cast<double>(p.Count.value), type);
        if (p.Sum.set) w.row(m.Name + "_sum", p.Sum.value, type);
    }
}

void summaryPoints(PointWriter& w, const Metric& m, const Summary& s) {
    const std::string type = "summary";
    for (const SummaryDataPoint& p : s.DataPoints) {
        // Checks the sum and every quantile before begin. One bad quantile therefore refuses the
        // whole point, instead of leaving its count and sum rows without the rest.
        bool finite = std::isfinite(p.Sum.value);
        for (const ValueAtQuantile& q : p.QuantileValues)
            finite = finite && std::isfinite(q.Value.value) && std::isfinite(q.Quantile.value);
        if (!w.begin(p, m.Name, finite)) continue;
        w.row(m.Name + "_count", static_cast<double>(p.Count.value), type);
        w.row(m.Name + "_sum", p.Sum.value, type);
        for (const ValueAtQuantile& q : p.QuantileValues) {
            // Quantile rows keep the bare metric name; the tag alone tells them apart from each
            // other.
            w.row(m.Name, q.Value.value, type,
                  w.tagsWith("quantile", numberText(q.Quantile.value)));
        }
    }
}

// Sends the metric to the writer of its kind. With none set nothing happens, and no point is
// counted as accepted or rejected.
void metricPoints(PointWriter& w, const Metric& m) {
    if (m.Gauge) {
        numberPoints(w, m, m.Gauge->DataPoints, "gauge");
    } else if (m.Sum) {
        const char* kind = m.Sum->IsMonotonic ? "counter" : "updowncounter";
        numberPoints(w, m, m.Sum->DataPoints, withTemporality(kind, m.Sum->AggregationTemporality));
    } else if (m.Histogram) {
        histogramPoints(w, m, *m.Histogram);
    } else if (m.ExponentialHistogram) {
        exponentialHistogramPoints(w, m, *m.ExponentialHistogram);
    } else if (m.Summary) {
        summaryPoints(w, m, *m.Summary);
    }
}

}  // namespace

MetricRows convertMetrics(const ExportMetricsServiceRequest& request,
                          const base::Instant& receivedAt) {
    MetricRows out;
    for (const ResourceMetrics& rm : request.ResourceMetrics) {
        // A new writer for each resource, all on the same `out`: service and host change, while
        // point numbers and counts run on through the request.
        PointWriter w(out, rm.Resource, receivedAt);
        for (const ScopeMetrics& sm : rm.ScopeMetrics) {
            for (const Metric& m : sm.Metrics) metricPoints(w, m);
        }
    }
    return out;
}

}  // namespace otel
