// The fleet routes: the agent registry (register, list) and the alerts (raise, list,
// resolve).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "db/database.h"
#include "http/context.h"

namespace server {

class FleetHandlers {
  public:
    explicit FleetHandlers(db::Database& db) : db(db) {}

    boost::asio::awaitable<void> agents(http::Context& c);
    boost::asio::awaitable<void> registerAgent(http::Context& c);
    boost::asio::awaitable<void> alerts(http::Context& c);
    boost::asio::awaitable<void> createAlert(http::Context& c);
    boost::asio::awaitable<void> resolveAlert(http::Context& c);

  private:
    db::Database& db;
};

}  // namespace server
