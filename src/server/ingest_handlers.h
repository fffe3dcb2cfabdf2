// The agents' ingestion routes: batches of metric samples, log records and spans.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "db/database.h"
#include "http/context.h"

namespace server {

class IngestHandlers {
  public:
    explicit IngestHandlers(db::Database& db) : db(db) {}

    boost::asio::awaitable<void> metrics(http::Context& c);
    boost::asio::awaitable<void> logs(http::Context& c);
    boost::asio::awaitable<void> traces(http::Context& c);

  private:
    db::Database& db;
};

}  // namespace server
