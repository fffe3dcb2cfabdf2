// Records the use of API keys in api_keys.last_used without piling updates onto one row: an
// agent sending many requests with one key would otherwise queue an UPDATE per request on
// that row's lock, and the queued updates would hold the pool's connections. Even one update
// at a time, back to back, costs the database a commit per round trip for as long as the
// agent sends (and one stream per instance), so a key is updated at most once a period.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/database.h"

namespace server {

class KeyUseRecorder {
  public:
    explicit KeyUseRecorder(db::Database& db) : db_(db) {}

    // The shortest time between two updates of one key.
    static constexpr std::chrono::seconds kUpdatePeriod{1};

    // Starts the update for the key in a detached task on `executor`; nobody waits for it.
    // Uses that arrive while an update is in flight or less than a period after it started
    // are folded into one follow-up update at the end of the period, so last_used still ends
    // at or after the latest use, at most a period (plus an update) after it.
    void recordUse(const boost::asio::any_io_executor& executor, std::string keyID);

  private:
    boost::asio::awaitable<void> updateUntilCaughtUp(std::string keyID);

    db::Database& db_;
    std::mutex mutex_;
    std::unordered_map<std::string, bool> inFlight_;  // key id -> used again meanwhile
};

}  // namespace server
