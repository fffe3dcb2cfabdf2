// GET /api/v1/services and /api/v1/dashboard/overview.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"
#include "json/writer.h"
#include "server/query_handlers.h"
#include "server/query_support.h"
#include "server/statement_builder.h"

namespace server {
namespace {

// The distinct services of `Table` as the recursive CTE `Name`, by an index skip scan (the
// least service above the last one found): one probe of the index on service per distinct
// value, so the cost follows the number of services, not of rows. The answers are those of
// SELECT DISTINCT service, in the same order (the same column, so the same collation).
template <ConstantText Name, ConstantText Table>
constexpr auto kDistinctServices =
    joinTexts(Name.chars, " AS ((SELECT service FROM ", Table.chars,
              " ORDER BY service LIMIT 1)\n  UNION ALL SELECT (SELECT service FROM ", Table.chars,
              " WHERE service > ", Name.chars, ".service ORDER BY service LIMIT 1)\n  FROM ",
              Name.chars, " WHERE ", Name.chars, ".service IS NOT NULL)");

constexpr auto kServicesText =
    joinTexts("WITH RECURSIVE\n", kDistinctServices<"m", "metrics">.chars, ",\n",
              kDistinctServices<"s", "spans">.chars,
              "\nSELECT service FROM m WHERE service IS NOT NULL\n"
              "UNION SELECT service FROM s WHERE service IS NOT NULL ORDER BY service");
constexpr std::string_view kServices = kServicesText.view();

// The four counts in one round trip; the services counted by the same skip scan.
constexpr auto kOverviewCountsText =
    joinTexts("WITH RECURSIVE\n", kDistinctServices<"m", "metrics">.chars,
              "\nSELECT (SELECT COUNT(*) FROM agents),\n"
              "  (SELECT COUNT(*) FROM agents WHERE status = 'active'),\n"
              "  (SELECT COUNT(*) FROM alerts WHERE status = 'firing'),\n"
              "  (SELECT COUNT(*) FROM m WHERE service IS NOT NULL)");
constexpr std::string_view kOverviewCounts = kOverviewCountsText.view();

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
