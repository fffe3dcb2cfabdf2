// The background index build: after the server listens, each index of kBackgroundIndexes that
// is not ready is created with CREATE INDEX CONCURRENTLY, one at a time, so that ingestion and
// queries go on while it is built. An invalid index (a concurrent build that failed or was
// interrupted, which IF NOT EXISTS would skip) is dropped and built again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "db/database.h"
#include "server/background.h"
#include "server/index_state.h"

namespace server {

// Each its own simple-protocol statement: neither may run inside a transaction.
std::string createIndexStatement(const BackgroundIndex& index);
std::string dropIndexStatement(std::string_view name);

// Marks ready the background indexes that exist and are valid. At start-up, before serving.
boost::asio::awaitable<void> loadIndexState(db::Database& db, IndexState& state);

// Builds the indexes that are not ready, logging each one that becomes ready and warning about
// each one that cannot be built (the server goes on without it; the next start tries again).
// The trigram index needs the pg_trgm extension, which it creates where the role may. `db`
// must allow a call to last as long as a build (see main.cpp). Stops between steps when `ctx`
// is cancelled.
boost::asio::awaitable<void> buildIndexes(db::Database& db, IndexState& state,
                                          BackgroundContext& ctx);

}  // namespace server
