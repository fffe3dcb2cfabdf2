// The Server record: every HTTP handler of the main program is one of its methods.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "auth/auth_handler.h"
#include "db/database.h"
#include "http/app.h"
#include "http/context.h"
#include "server/background.h"
#include "server/key_use.h"
#include "server/schema.h"

namespace otel {
class OTLPReceiver;
}

namespace server {

class Server {
  public:
    Server(http::App& app, db::Database& db, auth::AuthHandler& authHandler);
    ~Server();

    // Registers the whole route table, in the order that decides which steps run.
    void setupRoutes();

    // The authentication step (access token or API key).
    http::Step authMiddleware();

    boost::asio::awaitable<void> healthCheck(http::Context& c);

    boost::asio::awaitable<void> ingestMetrics(http::Context& c);
    boost::asio::awaitable<void> ingestLogs(http::Context& c);
    boost::asio::awaitable<void> ingestTraces(http::Context& c);

    boost::asio::awaitable<void> queryMetrics(http::Context& c);
    boost::asio::awaitable<void> getMetricNames(http::Context& c);
    boost::asio::awaitable<void> queryLogs(http::Context& c);
    boost::asio::awaitable<void> queryTraces(http::Context& c);
    boost::asio::awaitable<void> getTrace(http::Context& c);
    boost::asio::awaitable<void> getServices(http::Context& c);
    boost::asio::awaitable<void> getDashboardOverview(http::Context& c);

    boost::asio::awaitable<void> getAgents(http::Context& c);
    boost::asio::awaitable<void> registerAgent(http::Context& c);
    boost::asio::awaitable<void> getAlerts(http::Context& c);
    boost::asio::awaitable<void> createAlert(http::Context& c);
    boost::asio::awaitable<void> resolveAlert(http::Context& c);

    // The liveness sweep; runs until `ctx` is cancelled.
    boost::asio::awaitable<void> runBackgroundJobs(BackgroundContext& ctx);

    http::App& app;
    db::Database& db;
    auth::AuthHandler& authHandler;
    // Set once at start-up, before serving.
    SchemaState schema;

  private:
    boost::asio::awaitable<void> authenticate(http::Context& c);
    boost::asio::awaitable<void> authenticateAPIKey(http::Context& c, std::string credential);
    boost::asio::awaitable<void> authenticateJWT(http::Context& c, std::string credential);

    std::unique_ptr<otel::OTLPReceiver> otlpReceiver_;
    std::unique_ptr<KeyUseRecorder> keyUse_;
};

}  // namespace server
