// Running the lock-out statements and reading their answers.
#include "auth/login_lockout.h"

#include "security/login_tracker.h"

namespace auth {

// Turns the database's answers about login lock-outs into LoginState values and keeps no lock
// state of its own. lockState needs one query, while recordFailure and recordSuccess build their
// statements and pass them to decide, which runs them in one transaction and reads the verdict
// from the second result. Callers must keep an empty optional (no usable answer) apart from a
// default LoginState (not locked).
boost::asio::awaitable<std::optional<LoginState>> LoginLockout::lockState(
    const std::string& identifier, std::optional<base::Instant> at) {
    db::Statement check = security::LockStateStatement(identifier, at);
    db::Result r = co_await db_.query(check.sql, std::move(check.params));
    if (!r.ok()) co_return std::nullopt;
    LoginState state;
    // No row is a definite answer, so it gives the default state rather than nothing.
    if (r.rows() == 0) co_return state;
    int64_t leftMicros = 0;
    if (!r.row(0, leftMicros)) co_return std::nullopt;
    state.locked = true;
    // Microseconds to nanoseconds: 1,500,000 becomes 1,500,000,000.
    state.lockLeftNanos = leftMicros * 1000;
    co_return state;
}

boost::asio::awaitable<std::optional<LoginState>> LoginLockout::recordFailure(
    const std::string& identifier, std::optional<base::Instant> at) {
    std::vector<db::Statement> statements = security::FailureStatements(identifier, at);
    co_return co_await decide(std::move(statements));
}

boost::asio::awaitable<std::optional<LoginState>> LoginLockout::recordSuccess(
    const std::string& identifier, std::optional<base::Instant> at) {
    std::vector<db::Statement> statements = security::SuccessStatements(identifier, at);
    co_return co_await decide(std::move(statements));
}

boost::asio::awaitable<std::optional<LoginState>> LoginLockout::decide(
    std::vector<db::Statement> statements) {
    std::vector<db::Result> results = co_await db_.transaction(std::move(statements));
    // The first statement only has to succeed; the verdict is the single row of the second, so
    // zero or several rows count as no answer.
    if (results.size() != 2 || !results[0].ok() || !results[1].ok() || results[1].rows() != 1) {
        co_return std::nullopt;
    }
    std::string outcome;
    int64_t remaining = 0, leftMicros = 0;
    if (!results[1].row(0, outcome, remaining, leftMicros)) co_return std::nullopt;
    LoginState state;
    state.locked = outcome == security::kAttemptLocked;
    state.lockLeftNanos = leftMicros * 1000;
    state.lockedNow = outcome == security::kAttemptLockedNow;
    state.remaining = static_cast<int>(remaining);
    co_return state;
}

boost::asio::awaitable<db::Result> LoginLockout::prune(std::optional<base::Instant> at) {
    db::Statement prune = security::PruneStatement(at);
    return db_.exec(prune.sql, std::move(prune.params));
}

}  // namespace auth
