// Reading the metric series request and assembling its statement.
#include "server/metric_statements.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "db/statement.h"

namespace server {

namespace {

constexpr int64_t kSecondNanos = 1'000'000'000;

struct AggregateText {
    MetricAggregate aggregate;
    std::string_view name;
    std::string_view sql;  // over the column "value"; rate's depends on the step
};

constexpr AggregateText kAggregates[] = {
    {MetricAggregate::kAvg, "avg", "avg(value)"},
    {MetricAggregate::kMin, "min", "min(value)"},
    {MetricAggregate::kMax, "max", "max(value)"},
    {MetricAggregate::kSum, "sum", "sum(value)"},
    {MetricAggregate::kCount, "count", "count(*)"},
    {MetricAggregate::kP50, "p50", "percentile_cont(0.5) WITHIN GROUP (ORDER BY value)"},
    {MetricAggregate::kP90, "p90", "percentile_cont(0.9) WITHIN GROUP (ORDER BY value)"},
    {MetricAggregate::kP95, "p95", "percentile_cont(0.95) WITHIN GROUP (ORDER BY value)"},
    {MetricAggregate::kP99, "p99", "percentile_cont(0.99) WITHIN GROUP (ORDER BY value)"},
    {MetricAggregate::kRate, "rate", ""},
};

const AggregateText& aggregateText(MetricAggregate aggregate) {
    for (const AggregateText& a : kAggregates) {
        if (a.aggregate == aggregate) return a;
    }
    return kAggregates[0];
}

constexpr std::string_view kBadStep = "Invalid step: must be a duration of at least 1s, e.g. 1m";
constexpr std::string_view kTooManyPoints =
    "Invalid step: the window would hold more than 10000 points";
constexpr std::string_view kBadAgg =
    "Invalid agg: must be one of avg, min, max, sum, count, p50, p90, p95, p99, rate";
constexpr std::string_view kAggWithoutStep = "Invalid agg: needs step";

// to - from in nanoseconds, exactly: the whole stored range does not fit 64 bits.
__int128 windowNanos(const base::Instant& from, const base::Instant& to) {
    return static_cast<__int128>(to.unixSeconds - from.unixSeconds) * kSecondNanos +
           (to.nanos - from.nanos);
}

// The buckets of the window that can hold samples: both ends are inclusive, so a window of
// exactly n steps touches n + 1.
int64_t bucketsInWindow(const base::Instant& from, const base::Instant& to, int64_t stepNanos) {
    const __int128 window = windowNanos(from, to);
    if (window < 0) return 0;
    return static_cast<int64_t>(window / stepNanos) + 1;
}

// The placeholders of the values that follow service, name, from and to ($1 to $4); empty
// when the request has no such value.
struct Placeholders {
    std::string host;
    std::string step;     // the step in microseconds, a bigint
    std::string key;      // the tag key, a text
    std::string maxRank;  // the last series (in answer order) whose rows are returned
};

std::string seriesFilter(const Placeholders& p) {
    std::string s =
        "FROM metrics WHERE service = $1 AND name = $2 AND timestamp >= $3 AND timestamp <= $4";
    if (!p.host.empty()) s += " AND host = " + p.host;
    return s;
}

std::string seriesColumn(const Placeholders& p) { return "tags ->> " + p.key + "::text"; }

// The samples a rollup aggregates, as (series,) timestamp, value. For rate, value is each
// sample's increase: a delta sample is one already; a cumulative one adds what the counter
// rose since the previous sample, or its whole value after a drop (a reset), and the first
// sample of the window adds nothing. Each stored series (host, type and tags) has a counter of
// its own, so consecutive samples are taken within one stored series, never across two. The
// tags are told apart by their text, which jsonb writes in one canonical form: sorting by it
// is cheaper than comparing jsonb values.
std::string rollupSamples(const MetricSeriesQuery& q, const Placeholders& p) {
    std::string s = "SELECT ";
    if (q.groupBy) s += seriesColumn(p) + " AS series, ";
    if (q.rollup->aggregate != MetricAggregate::kRate) {
        return s + "timestamp, value " + seriesFilter(p);
    }
    s += "timestamp, CASE WHEN right(metric_type, 6) = '_delta' THEN value "
         "WHEN lag(value) OVER w IS NULL THEN 0 "
         "WHEN value >= lag(value) OVER w THEN value - lag(value) OVER w "
         "ELSE value END AS value ";
    s += seriesFilter(p);
    s += " WINDOW w AS (PARTITION BY host, metric_type, tags::text COLLATE \"C\" ORDER BY "
         "timestamp, id)";
    return s;
}

std::string rollupAggregate(const MetricSeriesQuery& q, const Placeholders& p) {
    if (q.rollup->aggregate == MetricAggregate::kRate) {
        return "sum(value) * 1000000 / " + p.step + "::bigint";
    }
    return std::string(aggregateText(q.rollup->aggregate).sql);
}

// Buckets start at `from`, one step apart: date_bin gives the start of the sample's bucket.
std::string bucketStart(const Placeholders& p) {
    return "date_bin(" + p.step +
           "::bigint * interval '1 microsecond', timestamp, $3::timestamptz) AS bucket";
}

constexpr std::string_view kSeriesRank =
    "dense_rank() OVER (ORDER BY series COLLATE \"C\" NULLS LAST) AS series_rank";

std::string pointsStatement(const MetricSeriesQuery& q, const Placeholders& p) {
    const std::string maxPoints = std::to_string(kMaxSeriesPoints);
    if (!q.groupBy) {
        return "SELECT timestamp, value " + seriesFilter(p) + " ORDER BY timestamp ASC LIMIT " +
               maxPoints;
    }
    return "SELECT series, timestamp, value FROM (SELECT series, timestamp, value, "
           "row_number() OVER (PARTITION BY series ORDER BY timestamp, id) AS n, " +
           std::string(kSeriesRank) + " FROM (SELECT " + seriesColumn(p) +
           " AS series, timestamp, value, id " + seriesFilter(p) +
           ") m) p WHERE n <= " + maxPoints + " AND series_rank <= " + p.maxRank +
           " ORDER BY series_rank, n";
}

std::string rollupStatement(const MetricSeriesQuery& q, const Placeholders& p) {
    const std::string samples = rollupSamples(q, p);
    const std::string aggregate = rollupAggregate(q, p);
    if (!q.groupBy) {
        return "SELECT " + bucketStart(p) + ", " + aggregate + " FROM (" + samples +
               ") p GROUP BY bucket ORDER BY bucket";
    }
    return "SELECT series, bucket, value FROM (SELECT series, " + bucketStart(p) + ", " +
           aggregate + " AS value, " + std::string(kSeriesRank) + " FROM (" + samples +
           ") p GROUP BY series, bucket) b WHERE series_rank <= " + p.maxRank +
           " ORDER BY series_rank, bucket";
}

}  // namespace

std::string_view aggregateName(MetricAggregate aggregate) { return aggregateText(aggregate).name; }

std::optional<std::string> readMetricOptions(const MetricOptionTexts& texts,
                                             MetricSeriesQuery& query) {
    std::optional<int64_t> stepNanos;
    if (!texts.step.empty()) {
        stepNanos = base::parseDuration(texts.step);
        if (!stepNanos || *stepNanos < kSecondNanos) return std::string(kBadStep);
        *stepNanos -= *stepNanos % 1000;
        if (windowNanos(query.from, query.to) >
            static_cast<__int128>(*stepNanos) * kMaxStepPoints) {
            return std::string(kTooManyPoints);
        }
    }
    MetricAggregate aggregate = MetricAggregate::kAvg;
    if (!texts.agg.empty()) {
        const auto* found =
            std::find_if(std::begin(kAggregates), std::end(kAggregates),
                         [&](const AggregateText& a) { return a.name == texts.agg; });
        if (found == std::end(kAggregates)) return std::string(kBadAgg);
        if (!stepNanos) return std::string(kAggWithoutStep);
        aggregate = found->aggregate;
    }

    query.host = texts.host;
    query.groupBy.reset();
    if (!texts.groupBy.empty()) query.groupBy = texts.groupBy;
    query.rollup.reset();
    query.maxSeries = kMaxSeries;
    if (stepNanos) {
        query.rollup = MetricRollup{*stepNanos, aggregate};
        // Every series may fill every bucket: keep the whole answer within its point cap.
        const int64_t buckets =
            std::max<int64_t>(1, bucketsInWindow(query.from, query.to, *stepNanos));
        query.maxSeries = std::min(kMaxSeries, kMaxAnswerPoints / buckets);
    }
    return std::nullopt;
}

std::string tooManySeriesError(int64_t maxSeries) {
    return "Invalid group_by: more than " + std::to_string(maxSeries) + " series";
}

AssembledStatement metricSeriesStatement(const MetricSeriesQuery& q) {
    StatementBuilder b("", {db::Param::text(q.service), db::Param::text(q.name),
                            db::Param::timestamptz(q.from), db::Param::timestamptz(q.to)});
    Placeholders p;
    if (!q.host.empty()) p.host = b.placeholder(db::Param::text(q.host));
    if (q.rollup) p.step = b.placeholder(db::Param::int64(q.rollup->stepNanos / 1000));
    if (q.groupBy) {
        p.key = b.placeholder(db::Param::text(*q.groupBy));
        p.maxRank = b.placeholder(db::Param::int64(q.maxSeries + 1));
    }
    b.append(q.rollup ? rollupStatement(q, p) : pointsStatement(q, p));
    return std::move(b).done();
}

}  // namespace server
