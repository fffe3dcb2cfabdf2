// API-key use recording: one update in flight per key, later uses folded into one more.
#include "server/key_use.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
    for (;;) {
        std::vector<db::Param> byID{db::Param::text(keyID)};
        db::Result r = co_await db_.exec(kTouchAPIKey, std::move(byID));
        (void)r;  // the outcome changes nothing for anyone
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
