// The login lock-out of security/login_tracker.h, run against the database that every
// instance shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/instant.h"
#include "db/database.h"

namespace auth {

struct LoginState {
    // A lock was in force: the attempt is refused and nothing was recorded.
    bool locked = false;
    int64_t lockLeftNanos = 0;
    // This failure locked the identifier.
    bool lockedNow = false;
    // After a failure that did not lock: failures left before the lock.
    int remaining = 0;
};

class LoginLockout {
  public:
    explicit LoginLockout(db::Database& db) : db_(db) {}

    // Every call gives nothing when the database did not answer or refused. `at` replaces the
    // database's clock (tests).

    // Whether a lock is in force (`locked` and its time left).
    boost::asio::awaitable<std::optional<LoginState>> lockState(
        const std::string& identifier, std::optional<base::Instant> at = std::nullopt);
    // Records a failed attempt, unless a lock is in force by the time it is decided.
    boost::asio::awaitable<std::optional<LoginState>> recordFailure(
        const std::string& identifier, std::optional<base::Instant> at = std::nullopt);
    // Clears the failures of a successful attempt, unless a lock is in force by the time it
    // is decided (then `locked`: the attempt is refused after all).
    boost::asio::awaitable<std::optional<LoginState>> recordSuccess(
        const std::string& identifier, std::optional<base::Instant> at = std::nullopt);
    // Drops the rows no answer depends on any more.
    boost::asio::awaitable<db::Result> prune(std::optional<base::Instant> at = std::nullopt);

  private:
    boost::asio::awaitable<std::optional<LoginState>> decide(std::vector<db::Statement> statements);

    db::Database& db_;
};

}  // namespace auth
