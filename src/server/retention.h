// The retention sweep (opt-in through RETENTION): once a minute, telemetry rows older than the
// retention are deleted in bounded batches through the tables' time indexes, so that
// ingestion and queries keep their speed while a backlog is worked off.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/instant.h"
#include "db/database.h"
#include "server/background.h"
#include "server/schema.h"

namespace server {

struct RetentionTable {
    std::string_view table;
    std::string_view timeColumn;
    // The background index the deletes need, empty when the base schema has the time index.
    std::string_view timeIndex;
};

inline constexpr std::array<RetentionTable, 3> kRetentionTables = {{
    {"metrics", "timestamp", ""},
    {"logs", "timestamp", ""},
    {"spans", "start_time", kIndexSpansStartTime},
}};

inline constexpr int kRetentionBatch = 10000;

struct RetentionSettings {
    int64_t maxAgeNanos = 0;
    std::string text;  // as configured, for the log lines
};

// RETENTION's value: a duration of at least one second; nothing when it is not one.
std::optional<RetentionSettings> parseRetention(std::string_view text);

// Rows stamped before this instant are deleted.
base::Instant retentionCutoff(base::Instant now, int64_t maxAgeNanos);

// Deletes at most kRetentionBatch rows of `t` older than $1 (the cut-off).
std::string retentionDeleteStatement(const RetentionTable& t);

struct RetentionCounts {
    int64_t deleted[kRetentionTables.size()] = {};
    bool skipped[kRetentionTables.size()] = {};  // its time index was not ready yet
};

// "🧹 Retention: deleted 3 metrics, 0 logs, 12 spans older than 168h", with the tables
// skipped named after it.
std::string retentionSummary(const RetentionCounts& counts, std::string_view retentionText);

// Sweeps every minute until `ctx` is cancelled. The first sweep comes once the time indexes
// are ready, at the latest a minute after start. Does nothing when the base schema was not
// created at start-up.
boost::asio::awaitable<void> runRetention(db::Database& db, RetentionSettings settings,
                                          SchemaState schema, BackgroundContext& ctx);

}  // namespace server
