// The Server: the handler groups (ingestion, queries, fleet, OTLP, accounts), the
// authentication step in front of them, the route table that puts them in order, and the
// liveness sweep.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "auth/auth_handler.h"
#include "db/database.h"
#include "http/app.h"
#include "http/context.h"
#include "server/background.h"
#include "server/fleet_handlers.h"
#include "server/ingest_handlers.h"
#include "server/key_use.h"
#include "server/query_handlers.h"
#include "server/schema.h"

namespace otel {
class OTLPReceiver;
}

namespace server {

class Server {
  public:
    // The query endpoints read through `readDb` (a handle on a read replica, or `db` itself);
    // everything else uses `db`.
    Server(http::App& app, db::Database& db, db::Database& readDb, auth::AuthHandler& authHandler);
    ~Server();

    // Registers the whole route table, in the order that decides which steps run.
    void setupRoutes();

    // The authentication step (access token or API key).
    http::Step authMiddleware();

    boost::asio::awaitable<void> healthCheck(http::Context& c);

    // The liveness sweep and the login prune, and the API-key deletion listener on a
    // connection of its own to `listenConninfo`; run until `ctx` is cancelled.
    boost::asio::awaitable<void> runBackgroundJobs(BackgroundContext& ctx,
                                                   std::string listenConninfo);

    http::App& app;
    db::Database& db;
    db::Database& readDb;
    auth::AuthHandler& authHandler;
    // Set once at start-up, before serving.
    SchemaState schema;

  private:
    boost::asio::awaitable<void> authenticate(http::Context& c);
    boost::asio::awaitable<void> authenticateAPIKey(http::Context& c, std::string credential);
    boost::asio::awaitable<void> authenticateJWT(http::Context& c, std::string credential);

    std::unique_ptr<KeyUseRecorder> keyUse_;
    std::unique_ptr<IngestHandlers> ingest_;
    std::unique_ptr<QueryHandlers> queries_;
    std::unique_ptr<FleetHandlers> fleet_;
    std::unique_ptr<otel::OTLPReceiver> otlp_;
};

}  // namespace server
