// The schema batch. Every statement only creates what is missing, so it is sent on every
// start; the simple protocol makes PostgreSQL run the whole text as one transaction.
#include "server/schema.h"

#include "base/log.h"

namespace server {

const std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS metrics (
    id SERIAL PRIMARY KEY,
    timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    service VARCHAR(255) NOT NULL,
    host VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    value DOUBLE PRECISION NOT NULL,
    metric_type VARCHAR(50),
    tags JSONB
);

CREATE TABLE IF NOT EXISTS logs (
    id SERIAL PRIMARY KEY,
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
    id SERIAL PRIMARY KEY,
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
)SQL";

boost::asio::awaitable<SchemaState> initSchema(db::Database& db) {
    SchemaState state;
    db::Result result = co_await db.batch(kSchema);
    if (!result.ok()) {
        base::log::printf("Error creating schema: %s", result.error().c_str());
        co_return state;
    }
    base::log::printf("✓ Database schema initialized");
    state.created = true;
    db::Result additions = co_await db.batch(kSchemaAdditions);
    if (!additions.ok()) {
        base::log::printf("⚠ Schema additions not applied: %s", additions.error().c_str());
        co_return state;
    }
    base::log::printf("✓ Database schema additions applied");
    state.logAttributes = true;
    co_return state;
}

}  // namespace server
