// The login lock-out rules, per identifier (the normalised e-mail address): five failures,
// each within 15 minutes of the one before, lock the identifier for 15 minutes from the
// fifth; a success clears the failures. Failures and locks are kept in the login_attempts
// table, so that every instance on the database counts the same, and the rules are the
// statements below. Each takes the clock reading `at`, or none for the database's clock
// (one clock for every instance, whatever their own clocks say).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "db/statement.h"

namespace security {

// One row (the lock's time left in microseconds) while a lock is in force; none otherwise.
db::Statement LockStateStatement(const std::string& identifier,
                                 const std::optional<base::Instant>& at);

// The outcome texts of a recorded attempt.
inline constexpr std::string_view kAttemptLocked = "locked";         // refused, nothing recorded
inline constexpr std::string_view kAttemptLockedNow = "locked_now";  // this failure locked
inline constexpr std::string_view kAttemptCounted = "counted";       // a failure, not locking
inline constexpr std::string_view kAttemptCleared = "cleared";       // a success

// A failure and a success are decided under the identifier's advisory lock, so that the
// attempts for one address are decided one after another on every instance: the first
// statement takes the lock (it lasts until the transaction ends), the second decides and
// answers one row: outcome, failures left before the lock, the lock's time left in
// microseconds (kAttemptLocked only). Run both as one transaction.
std::vector<db::Statement> FailureStatements(const std::string& identifier,
                                             const std::optional<base::Instant>& at);
// A success that finds a lock in force is refused as kAttemptLocked and clears nothing.
std::vector<db::Statement> SuccessStatements(const std::string& identifier,
                                             const std::optional<base::Instant>& at);

// Deletes the rows no answer depends on any more: last failure more than a window back and no
// lock in force (such a row restarts at one failure, exactly as a missing row would).
db::Statement PruneStatement(const std::optional<base::Instant>& at);

}  // namespace security
