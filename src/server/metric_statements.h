// The metric series request of GET /api/v1/metrics: reading its optional parameters (host,
// step, agg, group_by) and assembling the one statement that answers it. The database does
// all the work: it returns the stored points, or one row per step bucket, of one series or of
// one series per value of a tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/instant.h"
#include "server/statement_builder.h"

namespace server {

enum class MetricAggregate { kAvg, kMin, kMax, kSum, kCount, kP50, kP90, kP95, kP99, kRate };

// The parameter's text of the aggregate ("avg", "p95", "rate").
std::string_view aggregateName(MetricAggregate aggregate);

// The most points a window may be cut into, and the most points one answer may hold over all
// its series.
inline constexpr int64_t kMaxStepPoints = 10000;
inline constexpr int64_t kMaxAnswerPoints = 1000000;
// The most stored points of a series answered without a step, and the most series.
inline constexpr int64_t kMaxSeriesPoints = 1000;
inline constexpr int64_t kMaxSeries = 1000;

struct MetricRollup {
    // Whole microseconds, the precision of stored timestamps; at least one second.
    int64_t stepNanos = 0;
    MetricAggregate aggregate = MetricAggregate::kAvg;
};

struct MetricSeriesQuery {
    std::string service;
    std::string name;
    base::Instant from;
    base::Instant to;
    std::string host;                    // empty: every host
    std::optional<MetricRollup> rollup;  // none: the stored points
    std::optional<std::string> groupBy;  // a key of the tags; none: one series
    // With groupBy, the most series answered; a request that finds more is refused.
    int64_t maxSeries = kMaxSeries;
};

// The new parameters' texts as received; empty means not given.
struct MetricOptionTexts {
    std::string host;
    std::string step;
    std::string agg;
    std::string groupBy;
};

// Fills host, rollup, groupBy and maxSeries of `query` (whose window is already read) from
// the texts. Gives the text of the 400 answer when one of them is not acceptable.
std::optional<std::string> readMetricOptions(const MetricOptionTexts& texts,
                                             MetricSeriesQuery& query);

// The text of the 400 answer when a grouped request finds more than `maxSeries` series.
std::string tooManySeriesError(int64_t maxSeries);

// Columns: [series (text, NULL for points without the tag) when grouped,] timestamp (the
// bucket's start with a step), value. Ordered by series (byte order, NULL last), then time.
// Grouped, the rows of at most maxSeries + 1 series come back, so that the caller can tell
// that there were more.
AssembledStatement metricSeriesStatement(const MetricSeriesQuery& query);

}  // namespace server
