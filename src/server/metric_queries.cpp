// GET /api/v1/metrics (one series, or one per value of a tag, over a time window: the stored
// points or one aggregate per step) and /api/v1/metrics/names.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "server/metric_statements.h"
#include "server/query_handlers.h"
#include "server/query_support.h"
#include "server/search_params.h"

namespace server {
namespace {

struct MetricPoint {
    base::Instant timestamp;
    double value = 0;
};

// One series of a grouped answer: the points whose tag has this value (none: the tag is
// missing).
struct MetricSeries {
    int64_t count = 0;
    std::vector<MetricPoint> metrics;
    std::optional<std::string> value;
};

}  // namespace
}  // namespace server

template <>
struct json::Describe<server::MetricPoint> {
    using T = server::MetricPoint;
    static constexpr auto fields =
        std::make_tuple(json::field("timestamp", &T::timestamp), json::field("value", &T::value));
};

template <>
struct json::Describe<server::MetricSeries> {
    using T = server::MetricSeries;
    static constexpr auto fields =
        std::make_tuple(json::field("count", &T::count), json::field("metrics", &T::metrics),
                        json::field("value", &T::value));
};

namespace server {
namespace {

// The answers of SELECT DISTINCT name FROM metrics ORDER BY name, by an index skip scan of the
// (service, name) pairs on the base index: one probe per distinct pair (the least pair above
// the last one found) instead of a read of the whole table.
constexpr std::string_view kMetricNames = R"SQL(WITH RECURSIVE
pairs AS ((SELECT service, name FROM metrics ORDER BY service, name LIMIT 1)
  UNION ALL SELECT next.service, next.name FROM pairs, LATERAL (SELECT service, name FROM metrics
    WHERE (service, name) > (pairs.service, pairs.name) ORDER BY service, name LIMIT 1) next)
SELECT DISTINCT name FROM pairs ORDER BY name)SQL";

// Rows of (series, timestamp, value), ordered by series: each change of series starts the
// next one. Unreadable rows are left out.
std::vector<MetricSeries> readSeries(const db::Result& r) {
    std::vector<MetricSeries> out;
    for (int i = 0; i < r.rows(); ++i) {
        std::optional<std::string> value;
        MetricPoint point;
        if (!r.row(i, value, point.timestamp, point.value)) continue;
        if (out.empty() || out.back().value != value) {
            out.push_back(MetricSeries{0, {}, std::move(value)});
        }
        out.back().metrics.push_back(point);
        ++out.back().count;
    }
    return out;
}

}  // namespace

boost::asio::awaitable<void> QueryHandlers::metrics(http::Context& c) {
    MetricSeriesQuery q;
    q.service = queryOr(c, "service", "system");
    q.name = queryOr(c, "name", "cpu.usage_percent");
    const TimeWindow window = readWindow(c, base::Instant::now());
    q.from = window.from;
    q.to = window.to;
    const MetricOptionTexts texts{c.query("host"), c.query("step"), c.query("agg"),
                                  c.query("group_by")};
    if (std::optional<std::string> err = readMetricOptions(texts, q)) {
        c.json(400, json::object({{"error", *err}}));
        co_return;
    }

    AssembledStatement s = metricSeriesStatement(q);
    auto run = queryOrAnswer(c, db, std::move(s));
    std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    std::vector<MetricPoint> points;
    std::vector<MetricSeries> series;
    if (q.groupBy) {
        series = readSeries(*r);
    } else {
        points = readRows<MetricPoint>(*r, columns(&MetricPoint::timestamp, &MetricPoint::value));
    }
    // An answer may hold a million points: the rows go before their encoding is made.
    r.reset();

    json::Object answer;
    if (q.rollup) {
        answer["agg"] = aggregateName(q.rollup->aggregate);
        answer["step_ns"] = q.rollup->stepNanos;
    }
    if (!q.groupBy) {
        answer["count"] = points.size();
        answer["metrics"] = json::list(points);
    } else {
        if (static_cast<int64_t>(series.size()) > q.maxSeries) {
            c.json(400, json::object({{"error", tooManySeriesError(q.maxSeries)}}));
            co_return;
        }
        answer["count"] = series.size();
        answer["group_by"] = *q.groupBy;
        answer["series"] = json::list(series);
    }
    c.json(200, json::Value(std::move(answer)));
}

boost::asio::awaitable<void> QueryHandlers::metricNames(http::Context& c) {
    auto run = queryOrAnswer(c, db, kMetricNames);
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    c.json(200, json::object({{"names", json::list(readTexts(*r))}}));
}

}  // namespace server
