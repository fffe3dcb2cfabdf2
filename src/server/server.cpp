// The Server's handler groups and the health check.
#include "server/server.h"

#include "base/instant.h"
#include "otel/otlp_receiver.h"

namespace server {

// Builds the handler groups on their database handles, with queries on `readDb` and fleet on both;
// `schema` is declared before them and so already exists when passed.
Server::Server(http::App& app, db::Database& db, db::Database& readDb,
               auth::AuthHandler& authHandler)
    : app(app),
      db(db),
      readDb(readDb),
      authHandler(authHandler),
      keyUse_(std::make_unique<KeyUseRecorder>(db)),
      ingest_(std::make_unique<IngestHandlers>(db)),
      queries_(std::make_unique<QueryHandlers>(readDb, schema)),
      fleet_(std::make_unique<FleetHandlers>(db, readDb)),
      otlp_(std::make_unique<otel::OTLPReceiver>(db)) {}

// Defined here because unique_ptr needs the complete OTLPReceiver to delete it.
Server::~Server() = default;

// Answers without querying the database.
boost::asio::awaitable<void> Server::healthCheck(http::Context& c) {
    c.json(200, json::object({{"service", "kelvra"},
                              {"status", "healthy"},
                              {"timestamp", base::Instant::now()},
                              {"version", "0.2.0"}}));
    co_return;
}

}  // namespace server
