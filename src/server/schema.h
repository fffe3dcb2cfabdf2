// The database schema: seven tables and eight indexes, created when missing, then the
// additions made since (only ever added, never changed). The indexes added since are built in
// the background once the server listens (index_builder.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "server/index_state.h"

namespace server {

extern const std::string_view kSchema;
extern const std::string_view kSchemaAdditions;

// What the handlers may rely on beyond the base tables.
struct SchemaState {
    bool created = false;        // the base batch succeeded
    bool logAttributes = false;  // logs has its attributes column
    // Which background indexes are ready; shared with the builder, which marks them as they
    // come. Never null.
    std::shared_ptr<IndexState> indexes = std::make_shared<IndexState>();
};

// Sends the schema as one simple-protocol batch (one implicit transaction) and logs the
// outcome; only when it succeeded, the additions follow as a batch of their own with their
// own outcome line, then a warning for each telemetry table whose id is still 32-bit, and the
// readiness of the background indexes is read. Never stops start-up: on any failure the server
// runs on what exists.
boost::asio::awaitable<SchemaState> initSchema(db::Database& db);

// A query of one boolean: whether everything `batch` creates exists; nothing when the batch
// holds a statement other than CREATE TABLE / CREATE INDEX IF NOT EXISTS and ALTER TABLE ...
// ADD COLUMN IF NOT EXISTS. A batch is sent only when something is missing: those statements
// lock their table even when there is nothing to do, and behind a concurrent index build
// (another server's, or one a restart interrupted) the lock waits for the build while every
// write to the table queues behind it.
std::optional<std::string> presenceCheck(std::string_view batch);

// The start-up warning for a table whose id column is still integer, from its sequence's last
// value (nothing: the sequence was never used).
std::string idRangeWarning(std::string_view table, std::optional<int64_t> lastValue);

}  // namespace server
