// The database schema: seven tables and eight indexes, created when missing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "db/database.h"

namespace server {

extern const std::string_view kSchema;

// Sends the schema as one simple-protocol batch (one implicit transaction) and logs the
// outcome; never stops start-up.
boost::asio::awaitable<void> initSchema(db::Database& db);

}  // namespace server
