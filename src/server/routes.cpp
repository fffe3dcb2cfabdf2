// The route table, read top to bottom: the order of registration is the behaviour, since
// it decides which steps run for which request. The outer steps (recovery, request log,
// CORS) are registered by main before this table.
#include "otel/otlp_receiver.h"
#include "security/security_headers.h"
#include "server/server.h"
#include "ui/site_routes.h"

namespace server {

namespace {

// A step that runs a handler method; a plain lambda returning the method's coroutine.
template <auto Method, class Object>
http::Step handler(Object* object) {
    return [object](http::Context& c) { return (object->*Method)(c); };
}

}  // namespace

void Server::setupRoutes() {
    auth::AuthHandler* accounts = &authHandler;
    otel::OTLPReceiver* otlp = otlp_.get();
    IngestHandlers* ingest = ingest_.get();
    QueryHandlers* queries = queries_.get();
    FleetHandlers* fleet = fleet_.get();

    app.get("/health", {handler<&Server::healthCheck>(this)});
    app.use({http::headStep(security::SecurityHeaders())});

    ui::registerRoutes(app);  // the web UI under /ui: public, the page signs in through the API

    // OTLP exporters authenticate with an API key or token in their headers setting.
    app.post("/v1/traces", {authMiddleware(), handler<&otel::OTLPReceiver::HandleTraces>(otlp)});
    app.post("/v1/traces/", {authMiddleware(), handler<&otel::OTLPReceiver::HandleTraces>(otlp)});
    app.post("/v1/logs", {authMiddleware(), handler<&otel::OTLPReceiver::HandleLogs>(otlp)});
    app.post("/v1/logs/", {authMiddleware(), handler<&otel::OTLPReceiver::HandleLogs>(otlp)});
    app.post("/v1/metrics", {authMiddleware(), handler<&otel::OTLPReceiver::HandleMetrics>(otlp)});
    app.post("/v1/metrics/", {authMiddleware(), handler<&otel::OTLPReceiver::HandleMetrics>(otlp)});

    app.post("/api/v1/auth/login", {handler<&auth::AuthHandler::Login>(accounts)});
    app.post("/api/v1/auth/register", {handler<&auth::AuthHandler::Register>(accounts)});

    http::Group ingestion = app.group("/api/v1/ingest", {authMiddleware()});
    ingestion.post("/metrics", {handler<&IngestHandlers::metrics>(ingest)});
    ingestion.post("/logs", {handler<&IngestHandlers::logs>(ingest)});
    ingestion.post("/traces", {handler<&IngestHandlers::traces>(ingest)});

    app.post("/api/v1/metrics", {authMiddleware(), handler<&IngestHandlers::metrics>(ingest)});
    app.post("/api/v1/logs", {authMiddleware(), handler<&IngestHandlers::logs>(ingest)});
    app.post("/api/v1/traces", {authMiddleware(), handler<&IngestHandlers::traces>(ingest)});

    http::Group api = app.group("/api/v1").group("", {authMiddleware()});
    api.get("/metrics", {handler<&QueryHandlers::metrics>(queries)});
    api.get("/metrics/names", {handler<&QueryHandlers::metricNames>(queries)});
    api.get("/logs", {handler<&QueryHandlers::logs>(queries)});
    api.get("/traces", {handler<&QueryHandlers::traces>(queries)});
    api.get("/traces/:traceId", {handler<&QueryHandlers::trace>(queries)});
    api.get("/services", {handler<&QueryHandlers::services>(queries)});
    api.get("/agents", {handler<&FleetHandlers::agents>(fleet)});
    api.post("/agents/register", {handler<&FleetHandlers::registerAgent>(fleet)});
    api.get("/alerts", {handler<&FleetHandlers::alerts>(fleet)});
    api.post("/alerts", {handler<&FleetHandlers::createAlert>(fleet)});
    api.put("/alerts/:id/resolve", {handler<&FleetHandlers::resolveAlert>(fleet)});
    api.get("/dashboard/overview", {handler<&QueryHandlers::overview>(queries)});
    api.get("/me", {handler<&auth::AuthHandler::Me>(accounts)});
    api.post("/api-keys", {handler<&auth::AuthHandler::CreateAPIKey>(accounts)});
    api.get("/api-keys", {handler<&auth::AuthHandler::ListAPIKeys>(accounts)});
    api.del("/api-keys/:id", {handler<&auth::AuthHandler::DeleteAPIKey>(accounts)});
}

}  // namespace server
