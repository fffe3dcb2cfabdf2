// Loads the data set of the query scenarios with COPY, one connection per table in parallel:
// metric samples of 200 series (10 services x 20 names), log records and spans in traces of
// ten, all spread evenly over the 24 hours before --now, in time order as ingestion would
// have written them; plus a few agents and alerts for the dashboard overview. The tables are
// expected to be empty. Prints one JSON line with the row counts.
//
//   seed_data --url URL [--metrics 1000000] [--logs 1000000] [--spans 200000]
//             [--traces 20000] [--now UNIX_SECONDS]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pg_bench.h"

namespace {

using Clock = bench::Clock;
using std::chrono::microseconds;

const char* kServices[] = {"system", "api",  "web",    "db",      "cache",
                           "queue",  "auth", "search", "billing", "mail"};
const char* kMetricNames[] = {
    "cpu.usage_percent", "mem.used_percent", "disk.used_percent", "net.rx_bytes",  "net.tx_bytes",
    "load.1m",           "load.5m",          "load.15m",          "proc.count",    "http.requests",
    "http.errors",       "http.latency_ms",  "db.queries",        "db.latency_ms", "cache.hits",
    "cache.misses",      "queue.depth",      "gc.pause_ms",       "threads",       "fds"};
const char* kOperations[] = {"GET /orders", "SELECT orders", "cache.get",    "auth.check",
                             "render",      "publish",       "search.query", "charge",
                             "send",        "INSERT audit"};

constexpr long kDayMicros = 86400L * 1000000L;
constexpr size_t kChunk = 4 << 20;

std::string hex(unsigned long value, int digits) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%0*lx", digits, value);
    return buf;
}

unsigned long mix(unsigned long x) {
    x += 0x9e3779b97f4a7c15UL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9UL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebUL;
    return x ^ (x >> 31);
}

std::string host(long n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "host-%02ld", n);
    return buf;
}

// Streams rows into one COPY in chunks, so the data set never sits in memory whole.
class CopyStream {
  public:
    CopyStream(PGconn* conn, const std::string& sql) : conn_(conn) {
        bench::expect(conn_, PQexec(conn_, sql.c_str()), PGRES_COPY_IN, "copy start");
    }
    void row(const std::vector<std::string>& fields) {
        bench::appendCopyRow(buf_, fields);
        if (buf_.size() >= kChunk) flush();
    }
    void end() {
        flush();
        bench::endCopy(conn_);
    }

  private:
    void flush() {
        if (!buf_.empty()) bench::sendCopyData(conn_, buf_);
        buf_.clear();
    }
    PGconn* conn_;
    std::string buf_;
};

void seedMetrics(PGconn* conn, long count, Clock::time_point start) {
    CopyStream copy(conn,
                    "COPY metrics (timestamp, service, host, name, value, metric_type, tags) "
                    "FROM STDIN");
    const long series = 200;
    long perSeries = count / series;
    long step = kDayMicros / perSeries;
    for (long k = 0; k < perSeries; ++k) {
        for (long s = 0; s < series; ++s) {
            auto ts = start + microseconds(k * step + s * (step / series));
            double value = std::round((50 + 40 * std::sin(k * 0.01 + s)) * 100) / 100;
            char valueText[32];
            std::snprintf(valueText, sizeof valueText, "%.2f", value);
            copy.row({bench::timestampText(ts), kServices[s % 10], host(s % 50),
                      kMetricNames[s / 10], valueText, "gauge",
                      "{\"env\": \"prod\", \"region\": \"r" + std::to_string(s % 4) + "\"}"});
        }
    }
    copy.end();
}

std::string logMessage(long i) {
    char buf[128];
    long a = mix(i) % 10000, b = mix(i + 1) % 250;
    switch ((i / 10) % 8) {
        case 0:
            std::snprintf(buf, sizeof buf, "GET /api/orders/%ld completed in %ld ms", a, b);
            break;
        case 1:
            std::snprintf(buf, sizeof buf, "connection timeout after %ld ms to db-%ld", a, b % 8);
            break;
        case 2:
            std::snprintf(buf, sizeof buf, "user %ld logged in from 10.0.%ld.%ld", a, b, a % 250);
            break;
        case 3:
            std::snprintf(buf, sizeof buf, "cache miss for key session:%ld", a);
            break;
        case 4:
            std::snprintf(buf, sizeof buf, "processed batch %ld with %ld items", a, b);
            break;
        case 5:
            std::snprintf(buf, sizeof buf, "retrying request %ld: upstream returned 503", a);
            break;
        case 6:
            std::snprintf(buf, sizeof buf, "Timeout waiting for lock on table orders (%ld ms)", b);
            break;
        default:
            std::snprintf(buf, sizeof buf, "scheduled job %ld finished", a);
            break;
    }
    return buf;
}

void seedLogs(PGconn* conn, long count, Clock::time_point start) {
    CopyStream copy(conn,
                    "COPY logs (timestamp, service, host, level, message, trace_id, span_id, "
                    "source, container_id) FROM STDIN");
    long step = kDayMicros / count;
    for (long i = 0; i < count; ++i) {
        const char* level = i % 20 == 0  ? "ERROR"
                            : i % 5 == 1 ? "WARN"
                            : i % 7 == 2 ? "DEBUG"
                                         : "INFO";
        bool traced = i % 3 == 0;
        copy.row({bench::timestampText(start + microseconds(i * step)), kServices[i % 10],
                  host(i % 50), level, logMessage(i),
                  traced ? hex(mix(i), 16) + hex(mix(~i), 16) : "",
                  traced ? hex(mix(i * 7), 16) : "", i % 4 == 0 ? "file" : "stdout",
                  i % 2 ? hex(mix(i % 50) & 0xffffffffffffUL, 12) : ""});
    }
    copy.end();
}

// Ten spans per trace: a root of service "api" and nine children over the other services.
void seedSpans(PGconn* conn, long count, long traces, Clock::time_point start) {
    CopyStream copy(conn,
                    "COPY spans (trace_id, span_id, parent_span_id, service, operation, "
                    "start_time, end_time, duration_ns, status_code, status_message, kind, "
                    "attributes) FROM STDIN");
    long perTrace = count / traces;
    long step = kDayMicros / traces;
    for (long t = 0; t < traces; ++t) {
        std::string traceId = hex(mix(t), 16) + hex(mix(t ^ 0x5eedUL), 16);
        std::string rootId = hex(mix(t * 16), 16);
        auto traceStart = start + microseconds(t * step);
        for (long j = 0; j < perTrace; ++j) {
            bool root = j == 0;
            auto spanStart = traceStart + microseconds(j * 10000);
            long durationMicros = root ? 100000 : (5 + j % 10) * 1000;
            bool failed = root && t % 50 == 0;
            copy.row({traceId, root ? rootId : hex(mix(t * 16 + j), 16),
                      root     ? ""
                      : j <= 3 ? rootId
                               : hex(mix(t * 16 + j - 3), 16),
                      root ? "api" : kServices[(t + j) % 10], kOperations[j % 10],
                      bench::timestampText(spanStart),
                      bench::timestampText(spanStart + microseconds(durationMicros)),
                      std::to_string(durationMicros * 1000), failed ? "ERROR" : "OK",
                      failed ? "upstream failed" : "", root ? "SERVER" : "CLIENT",
                      "{\"http.method\": \"GET\", \"http.status_code\": \"200\", "
                      "\"otel.library.name\": \"bench\"}"});
        }
    }
    copy.end();
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt(argc, argv);
    std::string url = opt.required("url");
    long metrics = opt.number("metrics", 1000000);
    long logs = opt.number("logs", 1000000);
    long spans = opt.number("spans", 200000);
    long traces = opt.number("traces", 20000);
    long now = opt.number("now", static_cast<long>(Clock::to_time_t(Clock::now())));
    if (metrics < 200 || logs < 1 || traces < 1 || spans < traces) {
        bench::fail("need at least 200 metrics, 1 log and one span per trace");
    }
    auto start = Clock::from_time_t(now) - std::chrono::hours(24);

    PGconn* a = bench::connect(url);
    PGconn* b = bench::connect(url);
    PGconn* c = bench::connect(url);
    std::thread tm([&] { seedMetrics(a, metrics, start); });
    std::thread tl([&] { seedLogs(b, logs, start); });
    std::thread ts([&] { seedSpans(c, spans, traces, start); });
    tm.join();
    tl.join();
    ts.join();

    bench::exec(a,
                "INSERT INTO agents (hostname, ip, version, status) "
                "SELECT 'host-' || lpad(g::text, 2, '0'), '10.0.0.' || g, '1.0.0', "
                "CASE WHEN g % 5 = 0 THEN 'inactive' ELSE 'active' END "
                "FROM generate_series(0, 49) g");
    bench::exec(a,
                "INSERT INTO alerts (name, severity, service, host, message, status) "
                "SELECT 'alert-' || g, 'warning', 'api', 'host-01', 'threshold exceeded', "
                "CASE WHEN g % 3 = 0 THEN 'firing' ELSE 'resolved' END "
                "FROM generate_series(1, 200) g");
    for (PGconn* conn : {a, b, c}) PQfinish(conn);
    long perTrace = spans / traces;
    std::printf("{\"metrics\": %ld, \"logs\": %ld, \"spans\": %ld, \"traces\": %ld}\n",
                metrics / 200 * 200, logs, perTrace * traces, traces);
    return 0;
}
