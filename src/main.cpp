// Start-up, configuration and shutdown of the KELVRA server.
#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include "auth/auth_handler.h"
#include "base/instant.h"
#include "base/log.h"
#include "db/database.h"
#include "http/app.h"
#include "http/server.h"
#include "http/steps.h"
#include "server/background.h"
#include "server/index_builder.h"
#include "server/memory_trim.h"
#include "server/retention.h"
#include "server/schema.h"
#include "server/server.h"
#include "server/settings.h"

namespace asio = boost::asio;

namespace {

int reactorCount() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : static_cast<int>(n);
}

// Runs `task` on `reactor` from the current thread until it completes (before serving, when
// no thread runs the reactor yet).
template <class T>
T runOn(asio::io_context& reactor, asio::awaitable<T> task) {
    std::future<T> done = asio::co_spawn(reactor, std::move(task), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        reactor.run_one();
    }
    return done.get();
}

asio::awaitable<server::SchemaState> connectAndPrepare(db::Database& db,
                                                       std::string adminPassword) {
    db::Result ping = co_await db.ping();
    if (!ping.ok()) {
        base::log::printf("⚠ Database not available: %s", ping.error().c_str());
        co_return server::SchemaState{};
    }
    base::log::printf("✓ Connected to PostgreSQL");
    server::SchemaState schema = co_await server::initSchema(db);
    if (auto err = co_await auth::CreateDefaultAdmin(db, std::move(adminPassword))) {
        base::log::printf("⚠ Failed to create default admin: %s", err->c_str());
    }
    co_return schema;
}

// The first SIGINT or SIGTERM starts the shutdown; later ones are not acted upon.
asio::awaitable<void> watchSignals(asio::signal_set& signals, server::BackgroundContext& background,
                                   http::Server& httpServer) {
    boost::system::error_code ec;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    base::log::printf("🛑 Shutting down server...");
    background.cancel();
    httpServer.shutdown();
}

asio::awaitable<void> runSweep(server::Server& srv, server::BackgroundContext& background,
                               std::string listenConninfo) {
    co_await srv.runBackgroundJobs(background, std::move(listenConninfo));
}

}  // namespace

int main() {
    // OpenSSL registers its exit-time cleanup on first use. Initialised here, before any
    // thread pool exists, that cleanup runs after the pools' threads have been joined, so
    // their per-thread state is released instead of leaked.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);

    const auth::Expected<server::Settings> read =
        server::readSettings([](const char* name) { return std::getenv(name); });
    if (!read) base::log::fatalf("%s", read.error().c_str());
    const server::Settings& settings = *read;

    std::string error;
    int reactors = reactorCount();
    db::PoolOptions poolOptions;
    poolOptions.connectionsPerReactor = std::max(2, 32 / reactors);
    poolOptions.operationTimeout = settings.databaseTimeout;
    std::unique_ptr<db::Database> db =
        db::Database::create(settings.databaseURL, poolOptions, error);
    if (!db) base::log::fatalf("Failed to connect to database: %s", error.c_str());
    // The query endpoints read from DATABASE_READ_URL when it is set, and from the primary
    // while the replica cannot be reached.
    std::unique_ptr<db::Database> readDb;
    if (!settings.databaseReadURL.empty()) {
        db::StandbyOptions standby;
        standby.lost = [](const db::Result& failure) {
            base::log::printf("⚠ Read replica not available, reading from the primary: %s",
                              failure.error().c_str());
        };
        standby.back = [] { base::log::printf("✓ Read replica available again"); };
        readDb = db::Database::createStandby(settings.databaseReadURL, poolOptions, *db,
                                             std::move(standby), error);
        if (!readDb) base::log::fatalf("Failed to connect to database: %s", error.c_str());
    }

    // The background index build gets a handle of its own, one connection whose calls may last
    // as long as a build.
    db::PoolOptions indexBuildOptions;
    indexBuildOptions.connectionsPerReactor = 1;
    indexBuildOptions.operationTimeout = std::chrono::hours(24);
    std::unique_ptr<db::Database> indexDb =
        db::Database::create(settings.databaseURL, indexBuildOptions, error);
    if (!indexDb) base::log::fatalf("Failed to connect to database: %s", error.c_str());

    http::ServerSettings httpSettings;
    httpSettings.maxBodyMemory = settings.maxBodyMemory;

    http::App app;
    http::Server httpServer(app, httpSettings, reactors);
    for (int i = 0; i < httpServer.reactorCount(); ++i) {
        db->attach(httpServer.reactor(i));
        if (readDb) readDb->attach(httpServer.reactor(i));
    }
    asio::io_context& mainReactor = httpServer.reactor(0);

    const server::SchemaState schema =
        runOn(mainReactor, connectAndPrepare(*db, settings.adminPassword));

    if (settings.jwtSecret.empty())
        base::log::fatalf("JWT_SECRET environment variable must be set");
    std::unique_ptr<auth::AuthHandler> authHandler = auth::NewAuthHandler(*db, settings.jwtSecret);

    server::Server srv(app, *db, readDb ? *readDb : *db, *authHandler);
    srv.schema = schema;
    app.use({http::recoverStep()});
    app.use({http::requestLogStep(
        http::RequestLogOptions::forStandardOutput(settings.term, settings.noColor))});
    app.use({http::corsStep()});
    srv.setupRoutes();

    server::BackgroundContext background(mainReactor);
    asio::signal_set signals(mainReactor, SIGINT, SIGTERM);
    asio::co_spawn(mainReactor, watchSignals(signals, background, httpServer), asio::detached);
    asio::co_spawn(mainReactor, runSweep(srv, background, settings.databaseURL), asio::detached);
    asio::co_spawn(mainReactor, server::trimMemoryPeriodically(background), asio::detached);
    if (settings.retention) {  // unset: every row is kept
        asio::co_spawn(mainReactor,
                       server::runRetention(*db, *settings.retention, srv.schema, background),
                       asio::detached);
    }
    if (srv.schema.created) {
        httpServer.onListening = [&](unsigned short) {
            asio::co_spawn(mainReactor,
                           server::buildIndexes(*indexDb, *srv.schema.indexes, background),
                           [&indexDb](std::exception_ptr) { indexDb->close(); });
        };
    }

    base::log::printf("🐍 KELVRA server starting on port %s", settings.port.c_str());
    if (auto failure = httpServer.listenAndServe(settings.port)) {
        base::log::fatalf("%s", failure->c_str());
    }

    background.cancel();
    // The pools hold descriptors registered with the reactors, so the database goes before
    // the reactors (owned by httpServer) are destroyed.
    indexDb->close();
    indexDb.reset();
    if (readDb) {
        readDb->close();
        readDb.reset();
    }
    db->close();
    db.reset();
    return 0;
}
