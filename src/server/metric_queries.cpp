// GET /api/v1/metrics (one series over a time window) and /api/v1/metrics/names.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "server/query_handlers.h"
#include "server/query_support.h"

namespace server {
namespace {

struct MetricPoint {
    base::Instant timestamp;
    double value = 0;
};

}  // namespace
}  // namespace server

template <>
struct json::Describe<server::MetricPoint> {
    using T = server::MetricPoint;
    static constexpr auto fields =
        std::make_tuple(json::field("timestamp", &T::timestamp), json::field("value", &T::value));
};

namespace server {
namespace {

constexpr std::string_view kMetricSeries =
    "\n\t\tSELECT timestamp, value FROM metrics\n\t\t"
    "WHERE service = $1 AND name = $2 AND timestamp >= $3 AND timestamp <= $4\n\t\t"
    "ORDER BY timestamp ASC\n\t\tLIMIT 1000";
constexpr std::string_view kMetricNames = "SELECT DISTINCT name FROM metrics ORDER BY name";

}  // namespace

boost::asio::awaitable<void> QueryHandlers::metrics(http::Context& c) {
    const std::string service = queryOr(c, "service", "system");
    const std::string name = queryOr(c, "name", "cpu.usage_percent");
    const TimeWindow window = readWindow(c, base::Instant::now());

    std::vector<db::Param> params{db::Param::text(service), db::Param::text(name),
                                  db::Param::timestamptz(window.from),
                                  db::Param::timestamptz(window.to)};
    auto run = queryOrAnswer(c, db, kMetricSeries, std::move(params));
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    const std::vector<MetricPoint> points =
        readRows<MetricPoint>(*r, columns(&MetricPoint::timestamp, &MetricPoint::value));
    c.json(200, json::object({{"count", points.size()}, {"metrics", json::list(points)}}));
}

boost::asio::awaitable<void> QueryHandlers::metricNames(http::Context& c) {
    auto run = queryOrAnswer(c, db, kMetricNames);
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    c.json(200, json::object({{"names", json::list(readTexts(*r))}}));
}

}  // namespace server
