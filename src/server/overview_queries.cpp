// GET /api/v1/services and /api/v1/dashboard/overview.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"
#include "json/writer.h"
#include "server/query_handlers.h"
#include "server/query_support.h"

namespace server {
namespace {

constexpr std::string_view kServices =
    "SELECT DISTINCT service FROM metrics UNION SELECT DISTINCT service FROM spans ORDER BY "
    "service";
constexpr std::string_view kCountAgents = "SELECT COUNT(*) FROM agents";
constexpr std::string_view kCountActiveAgents =
    "SELECT COUNT(*) FROM agents WHERE status = 'active'";
constexpr std::string_view kCountFiringAlerts =
    "SELECT COUNT(*) FROM alerts WHERE status = 'firing'";
constexpr std::string_view kCountMetricServices = "SELECT COUNT(DISTINCT service) FROM metrics";

}  // namespace

boost::asio::awaitable<void> QueryHandlers::services(http::Context& c) {
    auto run = queryOrAnswer(c, db, kServices);
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    c.json(200, json::object({{"services", json::list(readTexts(*r))}}));
}

boost::asio::awaitable<void> QueryHandlers::overview(http::Context& c) {
    const base::Instant timestamp = base::Instant::now();
    // An outage must not read as an empty fleet, so any failed count fails the answer.
    int64_t counts[4] = {0, 0, 0, 0};
    const std::string_view statements[4] = {kCountAgents, kCountActiveAgents, kCountFiringAlerts,
                                            kCountMetricServices};
    for (int i = 0; i < 4; ++i) {
        auto run = queryOrAnswer(c, db, statements[i]);
        const std::optional<db::Result> r = co_await std::move(run);
        if (!r) co_return;
        int64_t n = 0;
        if (r->rows() > 0 && r->row(0, n)) counts[i] = n;
    }
    c.json(200,
           json::object({{"agents", json::object({{"active", counts[1]}, {"total", counts[0]}})},
                         {"alerts", json::object({{"firing", counts[2]}})},
                         {"services", json::object({{"count", counts[3]}})},
                         {"timestamp", timestamp}}));
}

}  // namespace server
