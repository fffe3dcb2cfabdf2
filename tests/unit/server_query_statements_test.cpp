// Statement texts and parameter lists of the searches with optional filters: placeholders
// stay consecutive whatever is left out, and caller values only ever travel as parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "db/database.h"
#include "server/query_statements.h"

namespace {

using server::AssembledStatement;

base::Instant at(int64_t unixSeconds) {
    base::Instant t;
    t.unixSeconds = unixSeconds;
    return t;
}

const base::Instant kFrom = at(1700000000);
const base::Instant kTo = at(1700003600);

std::vector<std::optional<std::string>> values(const std::vector<db::Param>& params) {
    std::vector<std::optional<std::string>> out;
    for (const auto& p : params) out.push_back(p.value);
    return out;
}

std::optional<std::string> ts(const base::Instant& t) { return db::Param::timestamptz(t).value; }
std::optional<std::string> i64(int64_t i) { return db::Param::int64(i).value; }

constexpr std::string_view kLogBase =
    "SELECT timestamp, service, host, level, message, source, container_id \n\t\t\t"
    "FROM logs WHERE timestamp >= $1 AND timestamp <= $2";

TEST(LogSearchStatement, FiltersAppendInOrderWithConsecutivePlaceholders) {
    struct Case {
        std::string service, level, q;
        std::string tail;
        std::vector<std::optional<std::string>> params;
    };
    const Case cases[] = {
        {"", "", "", " ORDER BY timestamp DESC LIMIT $3", {ts(kFrom), ts(kTo), i64(100)}},
        {"",
         "error",
         "",
         " AND level = $3 ORDER BY timestamp DESC LIMIT $4",
         {ts(kFrom), ts(kTo), "error", i64(100)}},
        {"api",
         "",
         "Timeout",
         " AND service = $3 AND message ILIKE $4 ORDER BY timestamp DESC LIMIT $5",
         {ts(kFrom), ts(kTo), "api", "%Timeout%", i64(100)}},
        {"api",
         "warn",
         "disk",
         " AND service = $3 AND level = $4 AND message ILIKE $5 ORDER BY timestamp DESC LIMIT $6",
         {ts(kFrom), ts(kTo), "api", "warn", "%disk%", i64(100)}},
    };
    for (const auto& c : cases) {
        server::LogSearch search{c.service, c.level, c.q, kFrom, kTo, 100};
        AssembledStatement s = server::logSearchStatement(search);
        EXPECT_EQ(s.sql, std::string(kLogBase) + c.tail);
        EXPECT_EQ(values(s.params), c.params) << c.tail;
    }
}

TEST(LogSearchStatement, CallerTextNeverEntersTheStatement) {
    server::LogSearch search{"x' OR '1'='1", "$1", "50%_\\", kFrom, kTo, -1};
    AssembledStatement s = server::logSearchStatement(search);
    EXPECT_EQ(s.sql, std::string(kLogBase) +
                         " AND service = $3 AND level = $4 AND message ILIKE $5 ORDER BY "
                         "timestamp DESC LIMIT $6");
    // Wildcards in the fragment are kept as they are; a negative limit is the database's
    // to refuse.
    EXPECT_EQ(values(s.params),
              (std::vector<std::optional<std::string>>{ts(kFrom), ts(kTo), "x' OR '1'='1", "$1",
                                                       "%50%_\\%", i64(-1)}));
}

TEST(TraceSearchStatement, ServiceFilterShiftsTheLimitPlaceholder) {
    const std::string base =
        "SELECT DISTINCT trace_id, service, operation, MIN(start_time), MAX(duration_ns)\n\t\t\t"
        "FROM spans WHERE start_time >= $1 AND start_time <= $2";
    const std::string closing =
        " GROUP BY trace_id, service, operation ORDER BY MIN(start_time) DESC LIMIT $";

    AssembledStatement all = server::traceSearchStatement({"", kFrom, kTo, 20});
    EXPECT_EQ(all.sql, base + closing + "3");
    EXPECT_EQ(values(all.params),
              (std::vector<std::optional<std::string>>{ts(kFrom), ts(kTo), i64(20)}));

    AssembledStatement one = server::traceSearchStatement({"checkout", kFrom, kTo, 0});
    EXPECT_EQ(one.sql, base + " AND service = $3" + closing + "4");
    EXPECT_EQ(values(one.params),
              (std::vector<std::optional<std::string>>{ts(kFrom), ts(kTo), "checkout", i64(0)}));
}

TEST(AlertListStatement, StatusIsBoundAndLimitIsWrittenAsAnInteger) {
    const std::string base =
        "SELECT id, name, severity, service, host, message, status, fired_at, resolved_at "
        "FROM alerts";

    AssembledStatement all = server::alertListStatement("", 50);
    EXPECT_EQ(all.sql, base + " ORDER BY fired_at DESC LIMIT 50");
    EXPECT_TRUE(all.params.empty());

    AssembledStatement firing = server::alertListStatement("firing' --", -5);
    EXPECT_EQ(firing.sql, base + " WHERE status = $1 ORDER BY fired_at DESC LIMIT -5");
    EXPECT_EQ(values(firing.params), (std::vector<std::optional<std::string>>{"firing' --"}));

    EXPECT_EQ(server::alertListStatement("", std::numeric_limits<int64_t>::min()).sql,
              base + " ORDER BY fired_at DESC LIMIT -9223372036854775808");
}

}  // namespace
