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

// The distinct services of a table by an index skip scan (recursive: the least service
// above the last one found), one probe of the index on service per distinct value, so the
// cost follows the number of services, not of rows. The answers are those of SELECT
// DISTINCT service, in the same order (the same column, so the same collation).
constexpr std::string_view kServices = R"SQL(WITH RECURSIVE
m AS ((SELECT service FROM metrics ORDER BY service LIMIT 1)
  UNION ALL SELECT (SELECT service FROM metrics WHERE service > m.service ORDER BY service LIMIT 1)
  FROM m WHERE m.service IS NOT NULL),
s AS ((SELECT service FROM spans ORDER BY service LIMIT 1)
  UNION ALL SELECT (SELECT service FROM spans WHERE service > s.service ORDER BY service LIMIT 1)
  FROM s WHERE s.service IS NOT NULL)
SELECT service FROM m WHERE service IS NOT NULL
UNION SELECT service FROM s WHERE service IS NOT NULL ORDER BY service)SQL";

// The four counts in one round trip; the services counted by the same skip scan.
constexpr std::string_view kOverviewCounts = R"SQL(WITH RECURSIVE
m AS ((SELECT service FROM metrics ORDER BY service LIMIT 1)
  UNION ALL SELECT (SELECT service FROM metrics WHERE service > m.service ORDER BY service LIMIT 1)
  FROM m WHERE m.service IS NOT NULL)
SELECT (SELECT COUNT(*) FROM agents),
  (SELECT COUNT(*) FROM agents WHERE status = 'active'),
  (SELECT COUNT(*) FROM alerts WHERE status = 'firing'),
  (SELECT COUNT(*) FROM m WHERE service IS NOT NULL))SQL";

}  // namespace

boost::asio::awaitable<void> QueryHandlers::services(http::Context& c) {
    auto run = queryOrAnswer(c, db, kServices);
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    c.json(200, json::object({{"services", json::list(readTexts(*r))}}));
}

boost::asio::awaitable<void> QueryHandlers::overview(http::Context& c) {
    const base::Instant timestamp = base::Instant::now();
    // An outage must not read as an empty fleet, so a failed count fails the answer.
    auto run = queryOrAnswer(c, db, kOverviewCounts);
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    int64_t counts[4] = {0, 0, 0, 0};
    if (r->rows() > 0) r->row(0, counts[0], counts[1], counts[2], counts[3]);
    c.json(200,
           json::object({{"agents", json::object({{"active", counts[1]}, {"total", counts[0]}})},
                         {"alerts", json::object({{"firing", counts[2]}})},
                         {"services", json::object({{"count", counts[3]}})},
                         {"timestamp", timestamp}}));
}

}  // namespace server
