// The database schema: seven tables and eight indexes, created when missing, then the
// additions made since (only ever added, never changed).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "db/database.h"

namespace server {

extern const std::string_view kSchema;
extern const std::string_view kSchemaAdditions;

// What the handlers may rely on beyond the base tables.
struct SchemaState {
    bool created = false;        // the base batch succeeded
    bool logAttributes = false;  // logs has its attributes column
};

// Sends the schema as one simple-protocol batch (one implicit transaction) and logs the
// outcome; only when it succeeded, the additions follow as a batch of their own with their
// own outcome line. Never stops start-up: on any failure the server runs on what exists.
boost::asio::awaitable<SchemaState> initSchema(db::Database& db);

}  // namespace server
