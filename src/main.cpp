// Start-up, configuration and shutdown of the KELVRA server.
#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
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

namespace asio = boost::asio;

namespace {

// A variable set to the empty text counts as unset.
std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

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

asio::awaitable<server::SchemaState> connectAndPrepare(db::Database& db) {
    db::Result ping = co_await db.ping();
    if (!ping.ok()) {
        base::log::printf("⚠ Database not available: %s", ping.error().c_str());
        co_return server::SchemaState{};
    }
    base::log::printf("✓ Connected to PostgreSQL");
    server::SchemaState schema = co_await server::initSchema(db);
    if (auto err = co_await auth::CreateDefaultAdmin(db)) {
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

    std::string databaseURL =
        env("DATABASE_URL", "postgres://kelvra@localhost:5432/kelvra?sslmode=disable");
    std::string error;
    int reactors = reactorCount();
    db::PoolOptions poolOptions;
    poolOptions.connectionsPerReactor = std::max(2, 32 / reactors);
    const std::string timeoutText = env("DATABASE_TIMEOUT", "30s");
    const std::optional<int64_t> timeout = base::parseDuration(timeoutText);
    if (!timeout || *timeout < 1'000'000) {
        base::log::fatalf("DATABASE_TIMEOUT must be a duration of at least 1ms, e.g. 30s: %s",
                          timeoutText.c_str());
    }
    poolOptions.operationTimeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*timeout));
    std::unique_ptr<db::Database> db = db::Database::create(databaseURL, poolOptions, error);
    if (!db) base::log::fatalf("Failed to connect to database: %s", error.c_str());

    // Background maintenance: the index build gets a handle of its own, one connection whose
    // calls may last as long as a build; RETENTION (unset: keep every row) turns the sweep on.
    db::PoolOptions indexBuildOptions;
    indexBuildOptions.connectionsPerReactor = 1;
    indexBuildOptions.operationTimeout = std::chrono::hours(24);
    std::unique_ptr<db::Database> indexDb =
        db::Database::create(databaseURL, indexBuildOptions, error);
    if (!indexDb) base::log::fatalf("Failed to connect to database: %s", error.c_str());
    std::optional<server::RetentionSettings> retention;
    if (const std::string retentionText = env("RETENTION"); !retentionText.empty()) {
        retention = server::parseRetention(retentionText);
        if (!retention) {
            base::log::fatalf("RETENTION must be a duration of at least 1s, e.g. 168h: %s",
                              retentionText.c_str());
        }
    }

    http::ServerSettings httpSettings;
    const std::string bodyMemoryText = env("MAX_BODY_MEMORY");
    if (!bodyMemoryText.empty()) {
        const char* end = bodyMemoryText.data() + bodyMemoryText.size();
        size_t bytes = 0;
        auto [stop, ec] = std::from_chars(bodyMemoryText.data(), end, bytes);
        if (ec != std::errc() || stop != end || bytes == 0) {
            base::log::fatalf("MAX_BODY_MEMORY must be a positive number of bytes, e.g. %zu: %s",
                              httpSettings.maxBodyMemory, bodyMemoryText.c_str());
        }
        httpSettings.maxBodyMemory = bytes;
    }

    http::App app;
    http::Server httpServer(app, httpSettings, reactors);
    for (int i = 0; i < httpServer.reactorCount(); ++i) db->attach(httpServer.reactor(i));
    asio::io_context& mainReactor = httpServer.reactor(0);

    const server::SchemaState schema = runOn(mainReactor, connectAndPrepare(*db));

    std::string jwtSecret = env("JWT_SECRET");
    if (jwtSecret.empty()) base::log::fatalf("JWT_SECRET environment variable must be set");
    std::unique_ptr<auth::AuthHandler> authHandler = auth::NewAuthHandler(*db, jwtSecret);

    server::Server srv(app, *db, *authHandler);
    srv.schema = schema;
    app.use({http::recoverStep()});
    app.use({http::requestLogStep(http::RequestLogOptions::fromEnvironment())});
    app.use({http::corsStep()});
    srv.setupRoutes();

    server::BackgroundContext background(mainReactor);
    asio::signal_set signals(mainReactor, SIGINT, SIGTERM);
    asio::co_spawn(mainReactor, watchSignals(signals, background, httpServer), asio::detached);
    asio::co_spawn(mainReactor, runSweep(srv, background, databaseURL), asio::detached);
    asio::co_spawn(mainReactor, server::trimMemoryPeriodically(background), asio::detached);
    if (retention) {
        asio::co_spawn(mainReactor, server::runRetention(*db, *retention, srv.schema, background),
                       asio::detached);
    }
    if (srv.schema.created) {
        httpServer.onListening = [&](unsigned short) {
            asio::co_spawn(mainReactor,
                           server::buildIndexes(*indexDb, *srv.schema.indexes, background),
                           [&indexDb](std::exception_ptr) { indexDb->close(); });
        };
    }

    std::string port = env("PORT", "8080");
    base::log::printf("🐍 KELVRA server starting on port %s", port.c_str());
    if (auto failure = httpServer.listenAndServe(port)) base::log::fatalf("%s", failure->c_str());

    background.cancel();
    // The pools hold descriptors registered with the reactors, so the database goes before
    // the reactors (owned by httpServer) are destroyed.
    indexDb->close();
    indexDb.reset();
    db->close();
    db.reset();
    return 0;
}
