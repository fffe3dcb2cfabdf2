// The retention sweep. Each batch is one statement: the ctids of up to kRetentionBatch old rows,
// found through the time index, then deleted by ctid, so that no batch scans or locks more
// than it deletes.
#include "server/retention.h"

#include <chrono>
#include <vector>

#include "base/log.h"

namespace server {
namespace {

constexpr std::chrono::seconds kSweepPeriod{60};
constexpr std::chrono::seconds kIndexPoll{1};
// Between the batches of a sweep, so that a backlog does not keep a backend busy nonstop.
constexpr std::chrono::milliseconds kBatchPause{10};

bool timeIndexReady(const RetentionTable& t, const IndexState& indexes) {
    return t.timeIndex.empty() || indexes.ready(t.timeIndex);
}

bool allTimeIndexesReady(const IndexState& indexes) {
    for (const RetentionTable& t : kRetentionTables) {
        if (!timeIndexReady(t, indexes)) return false;
    }
    return true;
}

// Deletes the rows of one table older than `cutoff`, batch after batch while batches come back
// full. Nothing when cancelled.
boost::asio::awaitable<std::optional<int64_t>> sweepTable(db::Database& db, const RetentionTable& t,
                                                          base::Instant cutoff,
                                                          BackgroundContext& ctx) {
    const std::string sql = retentionDeleteStatement(t);
    int64_t deleted = 0;
    for (;;) {
        std::vector<db::Param> olderThan{db::Param::timestamptz(cutoff)};
        db::Result r = co_await db.exec(sql, std::move(olderThan));
        if (!r.ok()) {
            base::log::printf("⚠ Retention: deleting old %.*s failed: %s",
                              static_cast<int>(t.table.size()), t.table.data(), r.error().c_str());
            co_return deleted;
        }
        deleted += r.affectedRows();
        if (r.affectedRows() < kRetentionBatch) co_return deleted;
        if (!co_await ctx.sleepFor(kBatchPause)) co_return std::nullopt;
    }
}

}  // namespace

std::optional<RetentionSettings> parseRetention(std::string_view text) {
    const std::optional<int64_t> nanos = base::parseDuration(text);
    if (!nanos || *nanos < 1'000'000'000) return std::nullopt;
    return RetentionSettings{*nanos, std::string(text)};
}

base::Instant retentionCutoff(base::Instant now, int64_t maxAgeNanos) {
    return now.plusNanos(-maxAgeNanos);
}

std::string retentionDeleteStatement(const RetentionTable& t) {
    const std::string table(t.table);
    const std::string column(t.timeColumn);
    return "DELETE FROM " + table + " WHERE ctid = ANY(ARRAY(SELECT ctid FROM " + table +
           " WHERE " + column + " < $1 LIMIT " + std::to_string(kRetentionBatch) + "))";
}

std::string retentionSummary(const RetentionCounts& counts, std::string_view retentionText) {
    std::string line = "🧹 Retention: deleted ";
    std::string skipped;
    for (size_t i = 0; i < kRetentionTables.size(); ++i) {
        if (i > 0) line += ", ";
        line += std::to_string(counts.deleted[i]);
        line += ' ';
        line += kRetentionTables[i].table;
        if (counts.skipped[i]) {
            skipped += skipped.empty() ? " (not yet swept, waiting for their index: " : ", ";
            skipped += kRetentionTables[i].table;
        }
    }
    line += " older than ";
    line += retentionText;
    if (!skipped.empty()) line += skipped + ")";
    return line;
}

boost::asio::awaitable<void> runRetention(db::Database& db, RetentionSettings settings,
                                          SchemaState schema, BackgroundContext& ctx) {
    if (!schema.created) {
        base::log::printf("⚠ Retention: off, the schema was not created at start-up");
        co_return;
    }
    const IndexState& indexes = *schema.indexes;
    for (auto waited = std::chrono::seconds(0);
         waited < kSweepPeriod && !allTimeIndexesReady(indexes); waited += kIndexPoll) {
        if (!co_await ctx.sleepFor(kIndexPoll)) co_return;
    }
    for (bool first = true;; first = false) {
        const base::Instant cutoff = retentionCutoff(base::Instant::now(), settings.maxAgeNanos);
        RetentionCounts counts;
        bool any = false;
        for (size_t i = 0; i < kRetentionTables.size(); ++i) {
            if (!timeIndexReady(kRetentionTables[i], indexes)) {
                counts.skipped[i] = true;
                continue;
            }
            const std::optional<int64_t> n =
                co_await sweepTable(db, kRetentionTables[i], cutoff, ctx);
            if (!n) co_return;
            counts.deleted[i] = *n;
            any = any || *n > 0;
        }
        // A quiet sweep is logged only the first time, to show that retention is on.
        if (first || any) base::log::printf("%s", retentionSummary(counts, settings.text).c_str());
        if (!co_await ctx.sleepFor(kSweepPeriod)) co_return;
    }
}

}  // namespace server
