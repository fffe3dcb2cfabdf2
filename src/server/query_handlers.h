// The read side of the telemetry: metric series and names, log search, trace search and
// detail, the service list and the dashboard overview. Rows that cannot be read are left
// out; a statement that fails answers with the database error (query_support.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "db/database.h"
#include "http/context.h"
#include "server/schema.h"

namespace server {

class QueryHandlers {
  public:
    // `db` is the handle reads go through (that of a read replica, when there is one).
    // `schema` is filled in at start-up, before serving, and read only afterwards.
    QueryHandlers(db::Database& db, const SchemaState& schema) : db(db), schema(schema) {}

    boost::asio::awaitable<void> metrics(http::Context& c);
    boost::asio::awaitable<void> metricNames(http::Context& c);
    boost::asio::awaitable<void> logs(http::Context& c);
    boost::asio::awaitable<void> traces(http::Context& c);
    boost::asio::awaitable<void> trace(http::Context& c);
    boost::asio::awaitable<void> services(http::Context& c);
    boost::asio::awaitable<void> overview(http::Context& c);

  private:
    db::Database& db;
    const SchemaState& schema;
};

}  // namespace server
