// The background jobs of every instance: once a minute the liveness sweep (agents silent for
// five minutes turn inactive) and the pruning of stale login failures; for as long as they
// run, the API-key cache listens for key deletions.
//
// Several instances may share the database. Each tick's sweep first tries a transaction-scoped
// advisory lock and sweeps nothing when another instance holds it, so two sweeps never run at
// once. No instance is the sweeper: none has to notice that another stopped, a stopped one
// holds nothing (the lock ends with its transaction or its connection), and no connection is
// kept for a lock. With N instances a minute holds up to N sweeps, one after another; a sweep
// is idempotent, so they only turn agents inactive closer to their fifth silent minute.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "db/database.h"
#include "server/background.h"
#include "server/server.h"

namespace server {
namespace {

// Compared against the database's clock, so server clock skew does not matter for
// rows refreshed by the database. The uncorrelated subquery is evaluated once, before any row
// is read: without the lock the statement reads nothing.
constexpr std::string_view kSweep =
    "UPDATE agents SET status = 'inactive' WHERE (SELECT "
    "pg_try_advisory_xact_lock(hashtext('kelvra.liveness_sweep'))) AND last_seen < NOW() - "
    "INTERVAL '5 minutes' AND status = 'active'";
constexpr std::chrono::seconds kSweepPeriod{60};

}  // namespace

boost::asio::awaitable<void> Server::runBackgroundJobs(BackgroundContext& ctx,
                                                       std::string listenConninfo) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (auto* reactor = executor.target<boost::asio::io_context::executor_type>()) {
        authHandler.apiKeys().listen(reactor->context(), listenConninfo);
    }
    for (;;) {
        auto wait = ctx.sleepFor(kSweepPeriod);
        if (!co_await std::move(wait)) break;
        // A failed sweep or prune is simply tried again a period later.
        auto sweep = db.exec(kSweep);
        co_await std::move(sweep);
        auto prune = authHandler.loginLockout().prune();
        co_await std::move(prune);
    }
    authHandler.apiKeys().stopListening();
}

}  // namespace server
