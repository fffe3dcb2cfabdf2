// The retention setting, the cut-off, the batch statements and the sweep's log line.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/instant.h"
#include "server/index_state.h"
#include "server/retention.h"

namespace {

using server::kRetentionTables;

// Checks how a retention text becomes a number of nanoseconds, how that gives a cut-off time, and
// what SQL and log line a sweep uses. The statement and index tests walk the real table list, so a
// table added there is checked without a new case. The summary test relies on the order of that
// list, because the counts are kept by position.
TEST(Retention, SettingIsADurationOfAtLeastOneSecond) {
    const struct {
        const char* text;
        std::optional<int64_t> nanos;
    } cases[] = {
        {"168h", int64_t{168} * 3600 * 1'000'000'000},
        {"1s", 1'000'000'000},
        {"1h30m", int64_t{5400} * 1'000'000'000},
        {"999ms", std::nullopt},
        {"0s", std::nullopt},
        {"0", std::nullopt},
        {"-1h", std::nullopt},
        {"7d", std::nullopt},
        {"168", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<server::RetentionSettings> got = server::parseRetention(c.text);
        // A fatal check, because the expected value is dereferenced below and is empty for refused
        // texts.
        ASSERT_EQ(got.has_value(), c.nanos.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->maxAgeNanos, *c.nanos) << c.text;
            // The text is kept as typed, so that a message can show 168h and not a count of
            // nanoseconds.
            EXPECT_EQ(got->text, c.text);
        }
    }
}

TEST(Retention, CutoffLiesTheRetentionBeforeNow) {
    // 168 hours are seven days, from 8 January back to 1 January, and the quarter second must
    // survive the subtraction.
    const base::Instant now = *base::parseRFC3339("2026-01-08T00:00:00.25Z");
    const base::Instant cutoff = server::retentionCutoff(now, *base::parseDuration("168h"));
    EXPECT_EQ(cutoff, *base::parseRFC3339("2026-01-01T00:00:00.25Z"));
}

TEST(Retention, EachBatchDeletesABoundedNumberOfOldRowsOfItsOwnTable) {
    for (const server::RetentionTable& t : kRetentionTables) {
        const std::string sql = server::retentionDeleteStatement(t);
        const std::string table(t.table);
        const std::string column(t.timeColumn);
        // PostgreSQL's DELETE has no LIMIT, so a subquery picks up to 10000 row addresses first.
        // The comparison is strict: a row exactly at the cut-off stays.
        EXPECT_EQ(sql, "DELETE FROM " + table + " WHERE ctid = ANY(ARRAY(SELECT ctid FROM " +
                           table + " WHERE " + column + " < $1 LIMIT 10000))");
    }
}

// A table that waits for an index the builder never makes would never be swept.
TEST(Retention, TablesWaitOnlyForABackgroundIndexOnTheirTimeColumn) {
    for (const server::RetentionTable& t : kRetentionTables) {
        // An empty index name means the table waits for none.
        if (t.timeIndex.empty()) continue;
        bool found = false;
        for (const server::BackgroundIndex& index : server::kBackgroundIndexes) {
            if (index.name != t.timeIndex) continue;
            found = true;
            EXPECT_EQ(index.table, t.table);
            EXPECT_EQ(index.definition, "(" + std::string(t.timeColumn) + ")");
        }
        EXPECT_TRUE(found) << t.timeIndex;
    }
}

TEST(Retention, SummaryCountsEveryTableAndNamesTheOnesNotSwept) {
    server::RetentionCounts counts;
    counts.deleted[0] = 25000;
    counts.deleted[1] = 3;
    EXPECT_EQ(server::retentionSummary(counts, "168h"),
              "🧹 Retention: deleted 25000 metrics, 3 logs, 0 spans older than 168h");
    // A skipped table keeps its place in the counts, here as 0 spans, and is named again at the
    // end so that the zero isn't read as nothing to delete.
    counts.skipped[2] = true;
    EXPECT_EQ(server::retentionSummary(counts, "1h"),
              "🧹 Retention: deleted 25000 metrics, 3 logs, 0 spans older than 1h (not yet "
              "swept, waiting for their index: spans)");
}

}  // namespace
