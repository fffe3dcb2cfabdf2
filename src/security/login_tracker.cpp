// The lock-out statements. Each decision is one statement after the advisory lock: under READ
// COMMITTED a statement's snapshot is taken when it starts, so the second statement of the
// transaction sees every decision committed before the lock was granted.
#include "security/login_tracker.h"

namespace security {

namespace {

// The identifier's advisory lock, in the two-key space (apart from the one-key locks taken
// elsewhere); two addresses whose hashes collide only wait for each other.
constexpr std::string_view kLockIdentifier =
    "SELECT pg_advisory_xact_lock(hashtext('kelvra.login'), hashtext($1::text))";

constexpr std::string_view kLockState =
    "SELECT (EXTRACT(EPOCH FROM a.locked_until - clock.t) * 1000000)::bigint "
    "FROM login_attempts a, (SELECT COALESCE($2::timestamptz, clock_timestamp()) AS t) clock "
    "WHERE a.identifier = $1::text AND a.locked_until > clock.t";

// A failure more than a window after the previous one starts a new run (one exactly a window
// later still belongs to the old one); the fifth of a run locks, as does every later one (a
// failure exactly when a lock ends still counts in its run).
constexpr std::string_view kRecordFailure = R"SQL(
WITH clock AS (SELECT COALESCE($2::timestamptz, clock_timestamp()) AS t),
held AS (
    SELECT a.locked_until - clock.t AS left_for FROM login_attempts a, clock
    WHERE a.identifier = $1::text AND a.locked_until > clock.t),
counted AS (
    INSERT INTO login_attempts AS a (identifier, failures, last_failure)
    SELECT $1::text, 1, clock.t FROM clock WHERE NOT EXISTS (SELECT 1 FROM held)
    ON CONFLICT (identifier) DO UPDATE SET
        failures = CASE WHEN EXCLUDED.last_failure - a.last_failure > INTERVAL '15 minutes'
                        THEN 1 ELSE a.failures + 1 END,
        locked_until = CASE WHEN EXCLUDED.last_failure - a.last_failure > INTERVAL '15 minutes'
                            THEN NULL
                            WHEN a.failures + 1 >= 5
                            THEN EXCLUDED.last_failure + INTERVAL '15 minutes'
                            ELSE a.locked_until END,
        last_failure = EXCLUDED.last_failure
    RETURNING failures)
SELECT 'locked', 0, (EXTRACT(EPOCH FROM left_for) * 1000000)::bigint FROM held
UNION ALL
SELECT CASE WHEN failures >= 5 THEN 'locked_now' ELSE 'counted' END, GREATEST(5 - failures, 0),
       0::bigint
FROM counted
)SQL";

constexpr std::string_view kRecordSuccess = R"SQL(
WITH clock AS (SELECT COALESCE($2::timestamptz, clock_timestamp()) AS t),
held AS (
    SELECT a.locked_until - clock.t AS left_for FROM login_attempts a, clock
    WHERE a.identifier = $1::text AND a.locked_until > clock.t),
cleared AS (
    DELETE FROM login_attempts
    WHERE identifier = $1::text AND NOT EXISTS (SELECT 1 FROM held))
SELECT 'locked', 0, (EXTRACT(EPOCH FROM left_for) * 1000000)::bigint FROM held
UNION ALL
SELECT 'cleared', 0, 0::bigint WHERE NOT EXISTS (SELECT 1 FROM held)
)SQL";

constexpr std::string_view kPrune = R"SQL(
WITH clock AS (SELECT COALESCE($1::timestamptz, clock_timestamp()) AS t)
DELETE FROM login_attempts a USING clock
WHERE a.last_failure < clock.t - INTERVAL '15 minutes'
  AND (a.locked_until IS NULL OR a.locked_until <= clock.t)
)SQL";

db::Param clockParam(const std::optional<base::Instant>& at) {
    return at ? db::Param::timestamptz(*at) : db::Param::null();
}

std::vector<db::Statement> decidedUnderLock(std::string_view decision,
                                            const std::string& identifier,
                                            const std::optional<base::Instant>& at) {
    std::vector<db::Statement> statements;
    statements.push_back(db::Statement{kLockIdentifier, {db::Param::text(identifier)}});
    statements.push_back(db::Statement{decision, {db::Param::text(identifier), clockParam(at)}});
    return statements;
}

}  // namespace

db::Statement LockStateStatement(const std::string& identifier,
                                 const std::optional<base::Instant>& at) {
    return db::Statement{kLockState, {db::Param::text(identifier), clockParam(at)}};
}

std::vector<db::Statement> FailureStatements(const std::string& identifier,
                                             const std::optional<base::Instant>& at) {
    return decidedUnderLock(kRecordFailure, identifier, at);
}

std::vector<db::Statement> SuccessStatements(const std::string& identifier,
                                             const std::optional<base::Instant>& at) {
    return decidedUnderLock(kRecordSuccess, identifier, at);
}

db::Statement PruneStatement(const std::optional<base::Instant>& at) {
    return db::Statement{kPrune, {clockParam(at)}};
}

}  // namespace security
