// API-key use recording: at most one update per key and period, later uses folded into one
// more.
#include "server/key_use.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace {

constexpr std::string_view kTouchAPIKey = "UPDATE api_keys SET last_used = NOW() WHERE id = $1";

}  // namespace

void KeyUseRecorder::recordUse(const boost::asio::any_io_executor& executor, std::string keyID) {
    {
        std::lock_guard lock(mutex_);
        auto [it, started] = inFlight_.try_emplace(keyID, false);
        if (!started) {
            it->second = true;
            return;
        }
    }
    boost::asio::co_spawn(executor, updateUntilCaughtUp(std::move(keyID)), boost::asio::detached);
}

boost::asio::awaitable<void> KeyUseRecorder::updateUntilCaughtUp(std::string keyID) {
    boost::asio::steady_timer periodEnd(co_await boost::asio::this_coro::executor);
    for (;;) {
        periodEnd.expires_after(kUpdatePeriod);
        std::vector<db::Param> byID{db::Param::text(keyID)};
        db::Result r = co_await db_.exec(kTouchAPIKey, std::move(byID));
        (void)r;  // the outcome changes nothing for anyone
        // The key stays in flight until its period ends, so that uses meanwhile wait for it.
        boost::system::error_code ec;
        co_await periodEnd.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        std::lock_guard lock(mutex_);
        auto it = inFlight_.find(keyID);
        if (it == inFlight_.end() || !it->second) {
            if (it != inFlight_.end()) inFlight_.erase(it);
            co_return;
        }
        it->second = false;
    }
}

}  // namespace server
