// Records the use of API keys in api_keys.last_used without piling updates onto one row: an
// agent sending many requests with one key would otherwise queue an UPDATE per request on
// that row's lock, and the queued updates would hold the pool's connections.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/database.h"

namespace server {

class KeyUseRecorder {
  public:
    explicit KeyUseRecorder(db::Database& db) : db_(db) {}

    // Starts the update for the key in a detached task on `executor`; nobody waits for it.
    // While one update of the key is in flight, further uses are folded into one follow-up
    // update, so last_used still ends at or after the latest use.
    void recordUse(const boost::asio::any_io_executor& executor, std::string keyID);

  private:
    boost::asio::awaitable<void> updateUntilCaughtUp(std::string keyID);

    db::Database& db_;
    std::mutex mutex_;
    std::unordered_map<std::string, bool> inFlight_;  // key id -> used again meanwhile
};

}  // namespace server
