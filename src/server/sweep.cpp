// The liveness sweep: once a minute, agents silent for five minutes turn inactive.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "db/database.h"
#include "server/background.h"
#include "server/server.h"

namespace server {
namespace {

// Compared against the database's clock, so server clock skew does not matter for
// rows refreshed by the database.
constexpr std::string_view kSweep =
    "UPDATE agents SET status = 'inactive' WHERE last_seen < NOW() - INTERVAL '5 minutes' AND "
    "status = 'active'";
constexpr std::chrono::seconds kSweepPeriod{60};

}  // namespace

boost::asio::awaitable<void> Server::runBackgroundJobs(BackgroundContext& ctx) {
    for (;;) {
        auto wait = ctx.sleepFor(kSweepPeriod);
        if (!co_await std::move(wait)) co_return;
        // A failed sweep is simply tried again a period later.
        auto op = db.exec(kSweep);
        co_await std::move(op);
    }
}

}  // namespace server
