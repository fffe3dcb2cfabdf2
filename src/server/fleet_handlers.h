// The fleet routes: the agent registry (register, list) and the alerts (raise, list,
// resolve).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "db/database.h"
#include "http/context.h"

namespace server {

class FleetHandlers {
  public:
    // The lists are read through `readDb` (that of a read replica, when there is one); the
    // registration and the alert changes are written through `db`.
    FleetHandlers(db::Database& db, db::Database& readDb) : db(db), readDb(readDb) {}

    boost::asio::awaitable<void> agents(http::Context& c);
    boost::asio::awaitable<void> registerAgent(http::Context& c);
    boost::asio::awaitable<void> alerts(http::Context& c);
    boost::asio::awaitable<void> createAlert(http::Context& c);
    boost::asio::awaitable<void> resolveAlert(http::Context& c);

  private:
    db::Database& db;
    db::Database& readDb;
};

}  // namespace server
