// The metric series request: which parameter texts are refused with which answer, what the
// accepted ones become, and the statement of every shape of request (stored points or
// buckets, one series or one per tag value, with or without a host), whose caller values only
// ever travel as parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "db/database.h"
#include "server/metric_statements.h"
#include "server/params.h"

namespace {

using server::MetricAggregate;
using server::MetricOptionTexts;
using server::MetricSeriesQuery;

// Steps are held in nanoseconds, while the statements bind them in microseconds.
constexpr int64_t kSecond = 1'000'000'000;

base::Instant at(int64_t unixSeconds) {
    base::Instant t;
    t.unixSeconds = unixSeconds;
    return t;
}

// The windows start here, so the step counts below follow from 3600 s or 86400 s.
const base::Instant kFrom = at(1700000000);
const base::Instant kHourLater = at(1700003600);
const base::Instant kDayLater = at(1700086400);

// A request with only the required fields set. The tests add host, rollup and grouping, either
// directly or through readMetricOptions.
MetricSeriesQuery window(base::Instant from, base::Instant to) {
    MetricSeriesQuery q;
    q.service = "api";
    q.name = "http.requests";
    q.from = from;
    q.to = to;
    return q;
}

// The error texts are spelled out in full, so a change of wording fails the tests below.
constexpr const char* kBadStep = "Invalid step: must be a duration of at least 1s, e.g. 1m";
constexpr const char* kTooManyPoints = "Invalid step: the window would hold more than 10000 points";
constexpr const char* kBadAgg =
    "Invalid agg: must be one of avg, min, max, sum, count, p50, p90, p95, p99, rate";
constexpr const char* kAggWithoutStep = "Invalid agg: needs step";

TEST(ReadMetricOptions, RefusesWithTheTextThatNamesTheParameter) {
    struct Case {
        // The texts stand in the order host, step, agg, group_by.
        MetricOptionTexts texts;
        base::Instant to;
        const char* error;
    };
    // The point limit is judged by window over step: 10001 s at 1s gives 10001 steps, and a day at
    // 8s gives 10800, both above 10000.
    const Case cases[] = {
        {{"", "999ms", "", ""}, kHourLater, kBadStep},
        {{"", "0", "", ""}, kHourLater, kBadStep},
        {{"", "-1m", "", ""}, kHourLater, kBadStep},
        {{"", "60", "", ""}, kHourLater, kBadStep},  // a number without unit
        {{"", "1 m", "", ""}, kHourLater, kBadStep},
        {{"", "soon", "", ""}, kHourLater, kBadStep},
        {{"", "99999999999h", "", ""}, kHourLater, kBadStep},  // beyond 64-bit nanoseconds
        // 360ms would cut the hour into exactly 10000 points, but a step is at least 1s.
        {{"", "360ms", "", ""}, kHourLater, kBadStep},
        {{"", "1s", "", ""}, at(1700010001), kTooManyPoints},
        {{"", "8s", "", ""}, kDayLater, kTooManyPoints},
        {{"", "", "median", ""}, kHourLater, kBadAgg},
        {{"", "", "AVG", ""}, kHourLater, kBadAgg},
        {{"", "1m", "p42", ""}, kHourLater, kBadAgg},
        {{"", "", "avg", ""}, kHourLater, kAggWithoutStep},
        {{"h1", "", "rate", "region"}, kHourLater, kAggWithoutStep},
        // The step is judged first.
        {{"", "1ms", "median", ""}, kHourLater, kBadStep},
    };
    for (const Case& c : cases) {
        MetricSeriesQuery q = window(kFrom, c.to);
        const std::optional<std::string> err = server::readMetricOptions(c.texts, q);
        EXPECT_EQ(err, std::optional<std::string>(c.error))
            << "step=" << c.texts.step << " agg=" << c.texts.agg;
    }
}

TEST(ReadMetricOptions, AcceptedTextsBecomeTheRequest) {
    struct Case {
        MetricOptionTexts texts;
        base::Instant to;
        // Empty where no step was given, in which case the request must have no rollup and the
        // aggregate is not compared.
        std::optional<int64_t> stepNanos;
        MetricAggregate aggregate;
        int64_t maxSeries;
    };
    // The series cap is a million points divided by the buckets a window can touch, rounded down
    // and at most 1000. An hour at 1.5s has 2400 steps, so 2401 buckets and 416 series; a day at
    // 1m has 1441 buckets and 693 series; an hour at 1m has 61 buckets and would allow 16393, so
    // 1000 holds.
    const Case cases[] = {
        {{}, kHourLater, std::nullopt, MetricAggregate::kAvg, 1000},
        {{"", "1m", "", ""}, kHourLater, 60 * kSecond, MetricAggregate::kAvg, 1000},
        {{"", "1h30m", "max", ""}, kHourLater, 5400 * kSecond, MetricAggregate::kMax, 1000},
        {{"", "1.5s", "p99", ""}, kHourLater, 1500000000, MetricAggregate::kP99, 416},
        // Timestamps are stored to the microsecond, and so is the step.
        {{"", "1.0000009s", "count", ""}, kHourLater, 1000000000, MetricAggregate::kCount, 277},
        // Exactly 10000 steps fit; both ends being inclusive, 10001 buckets may hold samples,
        // and the series share a million points.
        {{"", "1s", "rate", ""}, at(1700010000), kSecond, MetricAggregate::kRate, 99},
        {{"", "1m", "sum", ""}, kDayLater, 60 * kSecond, MetricAggregate::kSum, 693},
        // A window that ends before it starts holds no point.
        {{"", "1s", "min", ""}, at(1600000000), kSecond, MetricAggregate::kMin, 1000},
    };
    for (const Case& c : cases) {
        MetricSeriesQuery q = window(kFrom, c.to);
        ASSERT_EQ(server::readMetricOptions(c.texts, q), std::nullopt) << c.texts.step;
        // Has to stop the test on a mismatch, because the block below reads both optionals.
        ASSERT_EQ(q.rollup.has_value(), c.stepNanos.has_value()) << c.texts.step;
        if (q.rollup) {
            EXPECT_EQ(q.rollup->stepNanos, *c.stepNanos) << c.texts.step;
            EXPECT_EQ(q.rollup->aggregate, c.aggregate) << c.texts.step;
        }
        EXPECT_EQ(q.maxSeries, c.maxSeries) << c.texts.step;
        EXPECT_EQ(q.host, "");
        EXPECT_EQ(q.groupBy, std::nullopt);
    }

    // Host and group_by need no step, and a tag name with a dot is taken as it is.
    MetricSeriesQuery q = window(kFrom, kHourLater);
    ASSERT_EQ(server::readMetricOptions({"web-1", "", "", "k8s.pod"}, q), std::nullopt);
    EXPECT_EQ(q.host, "web-1");
    EXPECT_EQ(q.groupBy, std::optional<std::string>("k8s.pod"));
    EXPECT_FALSE(q.rollup);
}

TEST(ReadMetricOptions, CountsPointsOverTheWholeStoredRange) {
    // The range PostgreSQL stores spans about 299000 years, more nanoseconds than 64 bits
    // hold: the check must not be fooled by a window clamped to 292 years.
    MetricSeriesQuery all = window(server::kEarliestStoredInstant, server::kLatestStoredInstant);
    // About 9.9 million steps over the real range. Clamped to 64-bit nanoseconds, some 2562047
    // hours, it would be only 9704 steps and pass by mistake.
    EXPECT_EQ(server::readMetricOptions({"", "264h", "", ""}, all),
              std::optional<std::string>(kTooManyPoints));
    EXPECT_EQ(server::readMetricOptions({"", "262980h", "", ""}, all), std::nullopt);  // 30 y
    ASSERT_TRUE(all.rollup);
    // A million points over 9967 buckets is 100.3, rounded down.
    EXPECT_EQ(all.maxSeries, 100);  // 9967 buckets
}

TEST(TooManySeriesError, NamesTheParameterAndTheCap) {
    EXPECT_EQ(server::tooManySeriesError(1000), "Invalid group_by: more than 1000 series");
}

// Reduces the parameters to their values, so that a whole list compares at once and in order.
std::vector<std::optional<std::string>> values(const std::vector<db::Param>& params) {
    std::vector<std::optional<std::string>> out;
    for (const auto& p : params) out.push_back(p.value);
    return out;
}

// Expected values go through the same db::Param encoding as the real ones, so the tests check
// which value sits at which position, not how it is written as text.
std::optional<std::string> ts(const base::Instant& t) { return db::Param::timestamptz(t).value; }
std::optional<std::string> i64(int64_t i) { return db::Param::int64(i).value; }

// The first four placeholders are the same in every shape. The optional values are numbered from
// $5 on, so their numbers shift with the shape.
const std::string kFilter =
    "FROM metrics WHERE service = $1 AND name = $2 AND timestamp >= $3 AND timestamp <= $4";
// Gives the rows of one series the same number, without gaps, so a bound on the rank is a bound on
// the number of series. The "C" collation keeps the order independent of the database's locale,
// and rows without the tag form one last series.
const std::string kRank =
    "dense_rank() OVER (ORDER BY series COLLATE \"C\" NULLS LAST) AS series_rank";
// What each sample adds to a rate. A type ending in _delta already holds an increase. Otherwise
// the value is a running counter: the first sample adds 0, and a drop counts as a restart from
// zero, so 10, 15, 3 add 0, 5 and 3.
const std::string kIncrease =
    "CASE WHEN right(metric_type, 6) = '_delta' THEN value WHEN lag(value) OVER w IS NULL "
    "THEN 0 WHEN value >= lag(value) OVER w THEN value - lag(value) OVER w ELSE value END AS "
    "value ";
// Compares a sample only with the one before it from the same host, type and tags; mixing two
// counters would look like restarts. The id settles the order of equal timestamps.
const std::string kSeriesWindow =
    " WINDOW w AS (PARTITION BY host, metric_type, tags::text COLLATE \"C\" ORDER BY timestamp, "
    "id)";

// Buckets are counted from the window's start, $3, not from full minutes or hours. The step's
// placeholder is passed in because a host filter moves it from $5 to $6.
std::string bucket(const std::string& step) {
    return "date_bin(" + step +
           "::bigint * interval '1 microsecond', timestamp, $3::timestamptz) AS bucket";
}

TEST(MetricSeriesStatement, EveryShapeOfRequest) {
    using server::MetricRollup;
    struct Case {
        std::string host;
        std::optional<MetricRollup> rollup;
        std::optional<std::string> groupBy;
        std::string sql;
        // Listed in placeholder order, so the first entry is $5.
        std::vector<std::optional<std::string>> extraParams;  // after service, name, from, to
    };
    // Host comes first when given, then step, tag name and series limit. That limit is 1001, one
    // above the cap, so a row of rank 1001 shows that there are too many series. A rate divides by
    // the step in microseconds: increases of 120 in a 60 s bucket give 120 * 1000000 / 60000000 =
    // 2 per second.
    const Case cases[] = {
        {"",
         std::nullopt,
         std::nullopt,
         "SELECT timestamp, value " + kFilter + " ORDER BY timestamp ASC LIMIT 1000",
         {}},
        {"web-1",
         std::nullopt,
         std::nullopt,
         "SELECT timestamp, value " + kFilter + " AND host = $5 ORDER BY timestamp ASC LIMIT 1000",
         {"web-1"}},
        {"",
         MetricRollup{60 * kSecond, MetricAggregate::kAvg},
         std::nullopt,
         "SELECT " + bucket("$5") + ", avg(value) FROM (SELECT timestamp, value " + kFilter +
             ") p GROUP BY bucket ORDER BY bucket",
         {i64(60000000)}},
        {"web-1",
         MetricRollup{1500000000, MetricAggregate::kP95},
         std::nullopt,
         "SELECT " + bucket("$6") +
             ", percentile_cont(0.95) WITHIN GROUP (ORDER BY value) FROM (SELECT timestamp, "
             "value " +
             kFilter + " AND host = $5) p GROUP BY bucket ORDER BY bucket",
         {"web-1", i64(1500000)}},
        {"",
         MetricRollup{60 * kSecond, MetricAggregate::kRate},
         std::nullopt,
         "SELECT " + bucket("$5") + ", sum(value) * 1000000 / $5::bigint FROM (SELECT timestamp, " +
             kIncrease + kFilter + kSeriesWindow + ") p GROUP BY bucket ORDER BY bucket",
         {i64(60000000)}},
        {"",
         std::nullopt,
         "region",
         "SELECT series, timestamp, value FROM (SELECT series, timestamp, value, row_number() "
         "OVER (PARTITION BY series ORDER BY timestamp, id) AS n, " +
             kRank + " FROM (SELECT tags ->> $5::text AS series, timestamp, value, id " + kFilter +
             ") m) p WHERE n <= 1000 AND series_rank <= $6 ORDER BY series_rank, n",
         {"region", i64(1001)}},
        {"web-1",
         MetricRollup{60 * kSecond, MetricAggregate::kCount},
         "region",
         "SELECT series, bucket, value FROM (SELECT series, " + bucket("$6") +
             ", count(*) AS value, " + kRank +
             " FROM (SELECT tags ->> $7::text AS series, timestamp, value " + kFilter +
             " AND host = $5) p GROUP BY series, bucket) b WHERE series_rank <= $8 ORDER BY "
             "series_rank, bucket",
         {"web-1", i64(60000000), "region", i64(1001)}},
        {"",
         MetricRollup{60 * kSecond, MetricAggregate::kRate},
         "region",
         "SELECT series, bucket, value FROM (SELECT series, " + bucket("$5") +
             ", sum(value) * 1000000 / $5::bigint AS value, " + kRank +
             " FROM (SELECT tags ->> $6::text AS series, timestamp, " + kIncrease + kFilter +
             kSeriesWindow +
             ") p GROUP BY series, bucket) b WHERE series_rank <= $7 ORDER BY series_rank, "
             "bucket",
         {i64(60000000), "region", i64(1001)}},
    };
    for (const Case& c : cases) {
        // The fields are set directly, without readMetricOptions, so the series cap is the
        // request's default of 1000.
        MetricSeriesQuery q = window(kFrom, kHourLater);
        q.host = c.host;
        q.rollup = c.rollup;
        q.groupBy = c.groupBy;
        const server::AssembledStatement s = server::metricSeriesStatement(q);
        // Compared as a whole, since a placeholder off by one would still look like a plausible
        // statement.
        EXPECT_EQ(s.sql, c.sql);
        std::vector<std::optional<std::string>> params{"api", "http.requests", ts(kFrom),
                                                       ts(kHourLater)};
        params.insert(params.end(), c.extraParams.begin(), c.extraParams.end());
        EXPECT_EQ(values(s.params), params) << c.sql;
    }
}

// Covers the aggregates that the shapes above leave out; avg, count, p95 and rate are checked
// there.
TEST(MetricSeriesStatement, EveryAggregateHasItsExpression) {
    const std::pair<MetricAggregate, std::string> cases[] = {
        {MetricAggregate::kMin, "min(value)"},
        {MetricAggregate::kMax, "max(value)"},
        {MetricAggregate::kSum, "sum(value)"},
        {MetricAggregate::kP50, "percentile_cont(0.5) WITHIN GROUP (ORDER BY value)"},
        {MetricAggregate::kP90, "percentile_cont(0.9) WITHIN GROUP (ORDER BY value)"},
        {MetricAggregate::kP99, "percentile_cont(0.99) WITHIN GROUP (ORDER BY value)"},
    };
    for (const auto& [aggregate, expression] : cases) {
        MetricSeriesQuery q = window(kFrom, kHourLater);
        q.rollup = server::MetricRollup{60 * kSecond, aggregate};
        EXPECT_EQ(server::metricSeriesStatement(q).sql,
                  "SELECT " + bucket("$5") + ", " + expression + " FROM (SELECT timestamp, value " +
                      kFilter + ") p GROUP BY bucket ORDER BY bucket");
    }
}

// Sets every optional part at once, so that each text a caller can supply has a way into the
// statement.
TEST(MetricSeriesStatement, CallerTextNeverEntersTheStatement) {
    MetricSeriesQuery q = window(kFrom, kHourLater);
    q.service = "x' OR '1'='1";
    // Quotes and SQL in host and group_by are accepted here, not refused, so keeping them out of
    // the SQL rests on binding them as parameters.
    ASSERT_EQ(
        server::readMetricOptions({"h'; DROP TABLE metrics; --", "1m", "rate", "a\"b' $1"}, q),
        std::nullopt);
    const server::AssembledStatement s = server::metricSeriesStatement(q);
    // Fragments of service, host and group_by. The last one includes the quote because the
    // statement has a $1 of its own.
    for (const char* text : {"x'", "DROP", "a\"b", "' $1"}) {
        EXPECT_EQ(s.sql.find(text), std::string::npos) << text;
    }
    // The values arrive unchanged, with no escaping added, in the order service, name, from, to,
    // host, step, tag name and series limit.
    EXPECT_EQ(values(s.params),
              (std::vector<std::optional<std::string>>{"x' OR '1'='1", "http.requests", ts(kFrom),
                                                       ts(kHourLater), "h'; DROP TABLE metrics; --",
                                                       i64(60000000), "a\"b' $1", i64(1001)}));
}

}  // namespace
