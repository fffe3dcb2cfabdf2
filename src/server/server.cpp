// The Server record, its route table and the health check. The order of registration is
// the behaviour: it decides which steps run for which request.
#include "server/server.h"

#include "base/instant.h"
#include "otel/otlp_receiver.h"
#include "security/security_headers.h"

namespace server {

namespace {

// A step that runs a handler method; a plain lambda returning the method's coroutine.
template <auto Method, class Object>
http::Step handler(Object* object) {
    return [object](http::Context& c) { return (object->*Method)(c); };
}

}  // namespace

Server::Server(http::App& app, db::Database& db, auth::AuthHandler& authHandler)
    : app(app), db(db), authHandler(authHandler), keyUse_(std::make_unique<KeyUseRecorder>(db)) {}

Server::~Server() = default;

void Server::setupRoutes() {
    otlpReceiver_ = std::make_unique<otel::OTLPReceiver>(db);
    auth::AuthHandler* accounts = &authHandler;
    otel::OTLPReceiver* otlp = otlpReceiver_.get();

    app.get("/health", {handler<&Server::healthCheck>(this)});
    app.use({http::headStep(security::SecurityHeaders())});

    // OTLP exporters authenticate with an API key or token in their headers setting.
    app.post("/v1/traces", {authMiddleware(), handler<&otel::OTLPReceiver::HandleTraces>(otlp)});
    app.post("/v1/traces/", {authMiddleware(), handler<&otel::OTLPReceiver::HandleTraces>(otlp)});
    app.post("/v1/logs", {authMiddleware(), handler<&otel::OTLPReceiver::HandleLogs>(otlp)});
    app.post("/v1/logs/", {authMiddleware(), handler<&otel::OTLPReceiver::HandleLogs>(otlp)});
    app.post("/v1/metrics", {authMiddleware(), handler<&otel::OTLPReceiver::HandleMetrics>(otlp)});
    app.post("/v1/metrics/", {authMiddleware(), handler<&otel::OTLPReceiver::HandleMetrics>(otlp)});

    app.post("/api/v1/auth/login", {handler<&auth::AuthHandler::Login>(accounts)});
    app.post("/api/v1/auth/register", {handler<&auth::AuthHandler::Register>(accounts)});

    http::Group ingest = app.group("/api/v1/ingest", {authMiddleware()});
    ingest.post("/metrics", {handler<&Server::ingestMetrics>(this)});
    ingest.post("/logs", {handler<&Server::ingestLogs>(this)});
    ingest.post("/traces", {handler<&Server::ingestTraces>(this)});

    app.post("/api/v1/metrics", {authMiddleware(), handler<&Server::ingestMetrics>(this)});
    app.post("/api/v1/logs", {authMiddleware(), handler<&Server::ingestLogs>(this)});
    app.post("/api/v1/traces", {authMiddleware(), handler<&Server::ingestTraces>(this)});

    http::Group api = app.group("/api/v1").group("", {authMiddleware()});
    api.get("/metrics", {handler<&Server::queryMetrics>(this)});
    api.get("/metrics/names", {handler<&Server::getMetricNames>(this)});
    api.get("/logs", {handler<&Server::queryLogs>(this)});
    api.get("/traces", {handler<&Server::queryTraces>(this)});
    api.get("/traces/:traceId", {handler<&Server::getTrace>(this)});
    api.get("/services", {handler<&Server::getServices>(this)});
    api.get("/agents", {handler<&Server::getAgents>(this)});
    api.post("/agents/register", {handler<&Server::registerAgent>(this)});
    api.get("/alerts", {handler<&Server::getAlerts>(this)});
    api.post("/alerts", {handler<&Server::createAlert>(this)});
    api.put("/alerts/:id/resolve", {handler<&Server::resolveAlert>(this)});
    api.get("/dashboard/overview", {handler<&Server::getDashboardOverview>(this)});
    api.get("/me", {handler<&auth::AuthHandler::Me>(accounts)});
    api.post("/api-keys", {handler<&auth::AuthHandler::CreateAPIKey>(accounts)});
    api.get("/api-keys", {handler<&auth::AuthHandler::ListAPIKeys>(accounts)});
    api.del("/api-keys/:id", {handler<&auth::AuthHandler::DeleteAPIKey>(accounts)});
}

boost::asio::awaitable<void> Server::healthCheck(http::Context& c) {
    c.json(200, json::object({{"service", "kelvra"},
                              {"status", "healthy"},
                              {"timestamp", base::Instant::now()},
                              {"version", "0.2.0"}}));
    co_return;
}

}  // namespace server
