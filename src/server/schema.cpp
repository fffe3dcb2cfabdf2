// The schema batch. Every statement only creates what is missing, so it is safe to send on any
// start, and it is sent on those where something is missing; the simple protocol makes
// PostgreSQL run the whole text as one transaction.
#include "server/schema.h"

#include <cstdio>
#include <regex>

#include "base/log.h"
#include "base/unicode.h"
#include "server/index_builder.h"

namespace server {

// Brings the database to the expected schema at start-up and reports what the rest of the server
// may use. initSchema has presenceCheck turn each batch's own text into one catalog query, and
// present sends the batch only when the answer is not a clear yes. The base batch decides whether
// anything follows; the additions and the narrow-id warnings can fail without undoing it. Since
// the batches are also parsed here, their statements need plain unquoted names without a schema
// prefix, and no semicolon inside a literal.
const std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS metrics (
    id BIGSERIAL PRIMARY KEY,
    timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    service VARCHAR(255) NOT NULL,
    host VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    value DOUBLE PRECISION NOT NULL,
    metric_type VARCHAR(50),
    tags JSONB
);

CREATE TABLE IF NOT EXISTS logs (
    id BIGSERIAL PRIMARY KEY,
    timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    service VARCHAR(255) NOT NULL,
    host VARCHAR(255) NOT NULL,
    level VARCHAR(20),
    message TEXT,
    trace_id VARCHAR(64),
    span_id VARCHAR(32),
    source VARCHAR(50),
    container_id VARCHAR(64)
);

CREATE TABLE IF NOT EXISTS spans (
    id BIGSERIAL PRIMARY KEY,
    trace_id VARCHAR(64) NOT NULL,
    span_id VARCHAR(32) NOT NULL,
    parent_span_id VARCHAR(32),
    service VARCHAR(255) NOT NULL,
    operation VARCHAR(255) NOT NULL,
    start_time TIMESTAMPTZ NOT NULL,
    end_time TIMESTAMPTZ NOT NULL,
    duration_ns BIGINT,
    status_code VARCHAR(20),
    status_message TEXT,
    kind VARCHAR(20),
    attributes JSONB
);

CREATE TABLE IF NOT EXISTS agents (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    hostname VARCHAR(255) UNIQUE NOT NULL,
    ip VARCHAR(45),
    version VARCHAR(50),
    status VARCHAR(20) DEFAULT 'active',
    last_seen TIMESTAMPTZ DEFAULT NOW(),
    created_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS alerts (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(255) NOT NULL,
    severity VARCHAR(20),
    service VARCHAR(255),
    host VARCHAR(255),
    message TEXT,
    status VARCHAR(20) DEFAULT 'firing',
    fired_at TIMESTAMPTZ DEFAULT NOW(),
    resolved_at TIMESTAMPTZ
);

CREATE TABLE IF NOT EXISTS users (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    email VARCHAR(255) UNIQUE NOT NULL,
    password_hash VARCHAR(255) NOT NULL,
    role VARCHAR(50) NOT NULL DEFAULT 'user',
    created_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS api_keys (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    key_hash VARCHAR(64) UNIQUE NOT NULL,
    prefix VARCHAR(20) NOT NULL,
    name VARCHAR(255) NOT NULL,
    user_id UUID REFERENCES users(id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    last_used TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS idx_metrics_timestamp ON metrics(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_metrics_service_name ON metrics(service, name);
CREATE INDEX IF NOT EXISTS idx_logs_timestamp ON logs(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_logs_service ON logs(service);
CREATE INDEX IF NOT EXISTS idx_spans_trace_id ON spans(trace_id);
CREATE INDEX IF NOT EXISTS idx_spans_service ON spans(service);
CREATE INDEX IF NOT EXISTS idx_users_email ON users(email);
CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(key_hash);
)SQL";

// Idempotent and additive: every statement only adds what is missing.
const std::string_view kSchemaAdditions = R"SQL(
ALTER TABLE logs ADD COLUMN IF NOT EXISTS attributes JSONB;

CREATE TABLE IF NOT EXISTS login_attempts (
    identifier TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    last_failure TIMESTAMPTZ NOT NULL,
    locked_until TIMESTAMPTZ
);
)SQL";

namespace {

// Whether everything `batch` creates exists. When that cannot be told (a statement of another
// kind, no answer), the batch is sent.
boost::asio::awaitable<bool> present(db::Database& db, std::string_view batch) {
    // No check means the batch holds something presenceCheck does not recognise, or nothing at
    // all; answering false falls back to sending it.
    const std::optional<std::string> check = presenceCheck(batch);
    if (!check) co_return false;
    db::Result r = co_await db.query(*check);
    bool all = false;
    // A failed query, a row count other than one or an unreadable value all count as missing,
    // which costs only a redundant idempotent batch.
    co_return r.ok() && r.rows() == 1 && r.get(0, 0, all) && all;
}

// The telemetry tables whose id column is still integer (created before ids became bigint),
// with their sequence's last value.
constexpr std::string_view kNarrowIds =
    "SELECT u.t, s.last_value FROM unnest(ARRAY['metrics', 'logs', 'spans']) WITH ORDINALITY "
    "AS u(t, n) JOIN pg_attribute a ON a.attrelid = to_regclass(u.t) AND a.attname = 'id' "
    "LEFT JOIN pg_sequences s ON format('%I.%I', s.schemaname, s.sequencename) = "
    "pg_get_serial_sequence(u.t, 'id') WHERE a.atttypid = 'integer'::regtype ORDER BY u.n";

boost::asio::awaitable<void> warnNarrowIds(db::Database& db) {
    db::Result r = co_await db.query(kNarrowIds);
    // The warnings are advisory, so a failed catalog query is passed over and start-up goes on.
    if (!r.ok()) co_return;
    for (int i = 0; i < r.rows(); ++i) {
        std::optional<int64_t> last;
        // The last value is NULL for a sequence not yet used, and also when the LEFT JOIN finds no
        // sequence; both leave `last` empty.
        if (!r.isNull(i, 1)) {
            int64_t value = 0;
            if (r.get(i, 1, value)) last = value;
        }
        // The warning contains percent signs, so it is passed as an argument and not as the
        // format.
        base::log::printf("%s", idRangeWarning(r.text(i, 0), last).c_str());
    }
}

}  // namespace

// Builds one SELECT whose conditions are joined by AND, one per statement. For kSchemaAdditions
// that is an EXISTS on the attributes column of logs, then to_regclass('login_attempts') IS NOT
// NULL. Only existence is tested: a column added to a CREATE TABLE above does not reach a table
// that already exists, and needs an ALTER TABLE in the additions.
std::optional<std::string> presenceCheck(std::string_view batch) {
    // The names captured are word characters only, so they can be put between SQL quotes without
    // escaping. The match is case-sensitive.
    static const std::regex relation(R"(CREATE (?:TABLE|INDEX) IF NOT EXISTS (\w+)\b)");
    static const std::regex column(R"(ALTER TABLE (\w+) ADD COLUMN IF NOT EXISTS (\w+)\b)");
    // Anchors the match at the statement's first character, so the same words further inside
    // another statement do not count.
    constexpr auto kAtStart = std::regex_constants::match_continuous;
    std::string check;
    size_t start = 0;
    while (start < batch.size()) {
        size_t end = batch.find(';', start);
        if (end == std::string_view::npos) end = batch.size();
        // Trimmed because the match is anchored. It is a named string because the match results
        // point into it.
        const std::string statement(base::trimUnicodeSpace(batch.substr(start, end - start)));
        start = end + 1;
        // The text after the last semicolon is only a line break and ends up here.
        if (statement.empty()) continue;
        std::smatch m;
        check += check.empty() ? "SELECT " : " AND ";
        if (std::regex_search(statement, m, relation, kAtStart)) {
            check += "to_regclass('" + m[1].str() + "') IS NOT NULL";
        } else if (std::regex_search(statement, m, column, kAtStart)) {
            // to_regclass gives NULL for a missing table instead of an error, so EXISTS is then
            // simply false. PostgreSQL keeps the catalog row of a dropped column, hence
            // attisdropped.
            check += "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('" +
                     m[1].str() + "') AND attname = '" + m[2].str() + "' AND NOT attisdropped)";
        } else {
            // One unknown statement voids the whole check, since a partial one could report a
            // batch as present when it is not.
            return std::nullopt;
        }
    }
    if (check.empty()) return std::nullopt;
    return check;
}

std::string idRangeWarning(std::string_view table, std::optional<int64_t> lastValue) {
    // The largest 32-bit signed integer, where such an id column runs out.
    constexpr double kRange = 2147483647.0;
    const double used = static_cast<double>(lastValue.value_or(0)) / kRange * 100.0;
    char percent[32] = "<0.01%";
    // Three significant digits: a last value of 1073741824 gives 50%. Zero prints as 0%, while
    // 100000, about 0.0047%, keeps the "<0.01%" set above.
    if (used == 0 || used >= 0.01) std::snprintf(percent, sizeof percent, "%.3g%%", used);
    const std::string t(table);
    return "⚠ " + t + ".id is 32-bit: " + percent + " of its range used; scripts/convert-ids " + t +
           " converts it";
}

boost::asio::awaitable<SchemaState> initSchema(db::Database& db) {
    SchemaState state;
    if (!co_await present(db, kSchema)) {
        db::Result result = co_await db.batch(kSchema);
        if (!result.ok()) {
            base::log::printf("Error creating schema: %s", result.error().c_str());
            // `created` is still false here, which makes runRetention decline to start.
            co_return state;
        }
    }
    base::log::printf("✓ Database schema initialized");
    state.created = true;
    // Stays default-constructed when the additions are already there, so the test below relies on
    // such a Result being ok.
    db::Result additions;
    if (!co_await present(db, kSchemaAdditions)) additions = co_await db.batch(kSchemaAdditions);
    if (!additions.ok()) {
        base::log::printf("⚠ Schema additions not applied: %s", additions.error().c_str());
    } else {
        base::log::printf("✓ Database schema additions applied");
        // Set only on this path, so a failed additions batch leaves it false while `created` stays
        // true.
        state.logAttributes = true;
    }
    co_await warnNarrowIds(db);
    // Fills the object behind the shared pointer, so the copy of `state` handed back sees the same
    // readiness.
    co_await loadIndexState(db, *state.indexes);
    co_return state;
}

}  // namespace server
