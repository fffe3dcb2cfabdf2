// Loads the data set of the query scenarios with COPY, one connection per table in parallel,
// each table emptied and filled in one transaction (COPY FREEZE), rows in time order as
// ingestion would have written them, spread evenly over the --days days before --now:
//
//  - metrics: 900 series (20 services x 15 names x 3 hosts; tags "region" and "pod"),
//    gauges, cumulative counters with resets and delta counters;
//  - logs: the 20 services, levels INFO/DEBUG/WARN/ERROR, messages from templates (about 6 %
//    contain "timeout" in some letter case, 1 in 5000 "deadlock"), the trace and span id of
//    the trace running at that moment on 30 %, and OTLP-style attributes on the logs of every
//    other service when logs.attributes exists;
//  - spans: trace trees of 5 to 20 spans with parents, entered through one of four front
//    services; 3 % of the traces fail (the root and one slow leaf ERROR, HTTP status 500);
//    http.status_code stored as a number, or as text on every third trace as OTLP integers
//    are; db, cache and messaging attributes; an exception event on failed spans;
//  - 50 agents and 200 alerts for the dashboard overview.
//
// Rows per table are totals over all days, so --days 10 with ten times the rows gives the
// same density as one day, and the last day's rows fall at the same instants. Progress goes
// to stderr; one JSON line with the row counts to stdout.
//
//   seed_data --url URL [--metrics 1000000] [--logs 1000000] [--spans 200000] [--days 1]
//             [--now UNIX_SECONDS]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg_bench.h"

namespace {

using Clock = bench::Clock;
using std::chrono::microseconds;

constexpr long kDayMicros = 86400L * 1000000L;
// Size in bytes (4 MiB) at which a CopyStream hands its buffer to libpq.
constexpr size_t kChunk = 4 << 20;
constexpr int kHostsPerService = 3;

const char* kServices[] = {
    "api",    "web",       "gateway",  "frontend",  "auth",          "billing", "payments",
    "orders", "inventory", "shipping", "users",     "search",        "cache",   "db",
    "queue",  "mail",      "reports",  "scheduler", "notifications", "system"};
constexpr int kServiceCount = sizeof kServices / sizeof *kServices;
const char* kRegions[] = {"eu-west-1", "us-east-1", "ap-south-1"};

// Selects both the formula in metricValue and the metric_type text in seedMetrics, where the first
// three kinds are all stored as "gauge".
enum class Kind { kPercent, kMillis, kLevel, kCounter, kDelta };
struct MetricName {
    const char* name;
    Kind kind;
};
// The position in this table is part of the series number, so reordering entries changes which
// values, phase and rates a metric gets.
const MetricName kMetricNames[] = {{"cpu.usage_percent", Kind::kPercent},
                                   {"mem.used_percent", Kind::kPercent},
                                   {"disk.used_percent", Kind::kPercent},
                                   {"net.rx_bytes", Kind::kCounter},
                                   {"net.tx_bytes", Kind::kCounter},
                                   {"load.1m", Kind::kLevel},
                                   {"http.requests", Kind::kCounter},
                                   {"http.errors", Kind::kCounter},
                                   {"http.latency_ms", Kind::kMillis},
                                   {"db.queries", Kind::kDelta},
                                   {"db.latency_ms", Kind::kMillis},
                                   {"cache.hits", Kind::kDelta},
                                   {"queue.depth", Kind::kLevel},
                                   {"gc.pause_ms", Kind::kMillis},
                                   {"threads", Kind::kLevel}};
constexpr int kNameCount = sizeof kMetricNames / sizeof *kMetricNames;
// 20 x 15 x 3 = 900. A series number is service * 45 + name * 3 + host; seedMetrics takes it apart
// again by division and remainder.
constexpr int kSeriesCount = kServiceCount * kNameCount * kHostsPerService;

// Scrambles a 64-bit key. Each step can be undone, so different keys give different results. As
// the output depends on the key alone, the loading threads need no shared generator and equal
// options give equal draws.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15UL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9UL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebUL;
    return x ^ (x >> 31);
}

// A uniform number in [0, 1) drawn from `key`.
double unit(uint64_t key) { return static_cast<double>(mix(key) >> 11) / 9007199254740992.0; }

// `digits` is a minimum width, not a limit: a larger value prints longer, so callers mask it to
// the width they want.
std::string hex(uint64_t value, int digits) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%0*lx", digits, static_cast<unsigned long>(value));
    return buf;
}

// Cuts the text at 255 characters without notice. The arguments go through C varargs, so their
// types have to match the pattern, such as long for %ld, and strings have to be passed as char
// pointers.
std::string format(const char* pattern, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, pattern, args...);
    return buf;
}

// The hosts of a service, shared by its metrics, logs and spans (and some are agents).
std::string hostOf(int service, int h) {
    // The 20 services use 60 hosts, three each and none shared: service 7 with h = 2 gives 7 * 3 +
    // 2 = 23, "host-23".
    return format("host-%02d", (service * kHostsPerService + h) % 60);
}

// Streams rows into one COPY in chunks, so the data set never sits in memory whole; the table
// is emptied in the same transaction, which lets COPY write the rows frozen.
class CopyStream {
  public:
    // Leaves the connection in COPY mode inside an open transaction, so nothing else can run on it
    // until end(). PostgreSQL allows FREEZE only if the table was created or truncated in the
    // current transaction, hence the order of the three commands.
    CopyStream(PGconn* conn, const std::string& table, const std::string& columns)
        : conn_(conn), table_(table) {
        bench::exec(conn_, "BEGIN");
        bench::exec(conn_, "TRUNCATE " + table + " RESTART IDENTITY");
        bench::expect(
            conn_,
            PQexec(conn_, ("COPY " + table + " (" + columns + ") FROM STDIN (FREEZE)").c_str()),
            PGRES_COPY_IN, "copy start");
    }
    // nullopt is COPY's NULL.
    void row(const std::vector<std::optional<std::string>>& fields) {
        // The fields must follow the column list given to the constructor. NULL is written
        // directly as \N, since appendCopyField would double its backslash and turn it into text.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) buf_ += '\t';
            if (fields[i]) {
                bench::appendCopyField(buf_, *fields[i]);
            } else {
                buf_ += "\\N";
            }
        }
        buf_ += '\n';
        // Checked after a whole row, so the buffer exceeds the chunk size by at most one row.
        if (buf_.size() >= kChunk) flush();
    }
    // Has to be called after the last row. There is no destructor that does it, and without the
    // COMMIT both the TRUNCATE and the rows are rolled back when the connection closes.
    void end() {
        flush();
        bench::endCopy(conn_);
        bench::exec(conn_, "COMMIT");
    }

  private:
    void flush() {
        if (!buf_.empty()) bench::sendCopyData(conn_, buf_);
        buf_.clear();
    }
    PGconn* conn_;
    std::string table_;
    std::string buf_;
};

// Progress lines on stderr, at most one per table every few seconds.
class Progress {
  public:
    Progress(const char* table, long total) : table_(table), total_(total) {}
    void at(long done) {
        // Looks at the clock only at multiples of 65536 rows, which keeps the check cheap within
        // the row loops.
        if ((done & 0xffff) != 0) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(5)) return;
        last_ = now;
        report(done);
    }
    // Prints without the five-second limit of at(), so a loader can call it once more for its
    // final count.
    void report(long done) {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
        // Static, so the Progress objects of the three loading threads share one lock.
        static std::mutex m;
        std::lock_guard lock(m);
        std::fprintf(stderr, "seed_data: %-7s %11ld / %ld rows  %5.0f s  %8.0f rows/s\n", table_,
                     done, total_, s, done / std::max(s, 1e-3));
    }

  private:
    const char* table_;
    long total_;
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
    // Copies begin_, which therefore has to be declared first; the first line appears five seconds
    // in at the earliest.
    std::chrono::steady_clock::time_point last_ = begin_;
};

// Computes sample `k` of series `s` from its arguments alone. The series number sets the base
// level or rate and the phase of the wave, so series of one kind differ from each other.
std::string metricValue(Kind kind, int s, long k, double stepSeconds) {
    const double day = k * stepSeconds / 86400.0;  // days since the start of the series
    // One full cycle a day, shifted by s radians so that the series don't peak together.
    const double wave = std::sin(2 * M_PI * day + s);
    // In [-0.5, 0.5). The shift binds tighter than the xor, so the series fills the bits from 40
    // up and the sample those below, giving each pair its own key.
    const double noise = unit(static_cast<uint64_t>(s) << 40 ^ static_cast<uint64_t>(k)) - 0.5;
    double v = 0;
    switch (kind) {
        case Kind::kPercent:
            v = std::clamp(35 + 5 * (s % 7) + 20 * wave + 10 * noise, 0.0, 100.0);
            break;
        case Kind::kMillis:
            // The wave factor stays between 0.7 and 1.7 and exp(noise) is positive, so a latency
            // can't reach zero before rounding.
            v = (8 + s % 11) * (1.2 + wave * 0.5) * std::exp(noise);
            break;
        case Kind::kLevel:
            v = std::max(0.0, (2 + s % 5) * (1 + 0.5 * wave) + 2 * noise);
            break;
        case Kind::kCounter: {
            // Cumulative, reset every three days (a restart of the process).
            const long resetEvery = static_cast<long>(3 * 86400 / stepSeconds) + s;
            // `k % resetEvery` counts the samples since the last restart, so the value falls back
            // to 0 at each multiple of resetEvery. Adding `s` to that period makes the series
            // restart at different samples.
            v = std::floor((k % resetEvery) * stepSeconds * (5 + s % 13) * (1 + 0.1 * noise));
            break;
        }
        case Kind::kDelta:
            // The amount for one step alone, not a running total: a rate of 3 to 11 a second times
            // the step length, varied by up to half.
            v = std::floor(stepSeconds * (3 + s % 9) * (1 + 0.4 * wave + 0.2 * noise));
            break;
    }
    return format("%.2f", std::round(v * 100) / 100);
}

// Writes an equal number of samples for each series. Time is the outer loop and the series the
// inner one, which gives the rows their time order.
void seedMetrics(PGconn* conn, long count, int days, Clock::time_point start) {
    CopyStream copy(conn, "metrics", "timestamp, service, host, name, value, metric_type, tags");
    // Rounds down, so the row count can fall short of `count`: 1000000 rows over one day give 1111
    // samples per series, 999900 rows in all, one sample every 77767776 microseconds.
    const long perSeriesPerDay = std::max(1L, count / days / kSeriesCount);
    const long step = kDayMicros / perSeriesPerDay;
    const long samples = perSeriesPerDay * days;
    // Tags don't change over time, so their text is built once per series instead of once per row.
    std::vector<std::string> tags(kSeriesCount);
    for (int s = 0; s < kSeriesCount; ++s) {
        // For s = 100 this gives service 100 / 45 = 2 and host 100 % 3 = 1; the name index below
        // is (100 / 3) % 15 = 3, "net.rx_bytes".
        int service = s / (kNameCount * kHostsPerService), h = s % kHostsPerService;
        // The pod suffix depends on service and host but not on the metric name, so all 15 metrics
        // of a host carry the same pod. The mask keeps 20 bits, exactly five hex digits.
        tags[s] =
            format("{\"pod\": \"%s-%s-%d\", \"region\": \"%s\"}", kServices[service],
                   hex(mix(service * 31 + h) & 0xfffff, 5).c_str(), h, kRegions[(service + h) % 3]);
    }
    Progress progress("metrics", samples * kSeriesCount);
    long done = 0;
    for (long k = 0; k < samples; ++k) {
        for (int s = 0; s < kSeriesCount; ++s) {
            int service = s / (kNameCount * kHostsPerService);
            const MetricName& m = kMetricNames[(s / kHostsPerService) % kNameCount];
            // Spreads the 900 series over the step instead of giving them one instant. The largest
            // offset is below `step`, so no row passes the next sample's first one.
            auto ts = start + microseconds(k * step + s * (step / kSeriesCount));
            const char* type = m.kind == Kind::kCounter ? "counter"
                               : m.kind == Kind::kDelta ? "counter_delta"
                                                        : "gauge";
            copy.row({bench::timestampText(ts), kServices[service],
                      hostOf(service, s % kHostsPerService), m.name,
                      metricValue(m.kind, s, k, step / 1e6), type, tags[s]});
            progress.at(++done);
        }
    }
    copy.end();
    progress.report(done);
}

// Trace trees: sizes are drawn per trace, and traces start at even intervals, so a log line
// can name the trace running at its instant.
struct Traces {
    std::vector<int> sizes;
    long step = 0;  // microseconds between trace starts
    Clock::time_point start;

    Traces(long spans, int days, Clock::time_point from) : start(from) {
        for (long total = 0; total < spans;) {
            // Draws 5 to 20 spans. The last trace is cut to what is left, so it may have fewer
            // than 5 and the sizes add up to `spans` exactly.
            int n = static_cast<int>(
                std::min<long>(5 + mix(sizes.size() * 977 + 13) % 16, spans - total));
            sizes.push_back(n);
            total += n;
        }
        step = days * kDayMicros / static_cast<long>(std::max<size_t>(sizes.size(), 1));
    }
    // Two blocks of 16 digits make the 32 of a trace id. The keys 2t + 1 and 2t + 2 aren't used by
    // another trace's id.
    static std::string traceId(long t) {
        return hex(mix(t * 2 + 1), 16) + hex(mix(t * 2 + 2) ^ 0x5eedUL, 16);
    }
    // Computed from the position alone, so seedLogs can name a span without seeing seedSpans'
    // rows. Traces are 64 keys apart and j stays below 20, so no two spans share a key.
    static std::string spanId(long t, int j) { return hex(mix(t * 64 + j + 7), 16); }
    // Gives the trace that started last at or before `ts`: with a step of 100 microseconds, an
    // instant 250 after the start belongs to trace 2. The clamp is needed because `step` is
    // rounded down, which lets the latest instants divide to one past the last trace. There must
    // be at least one trace.
    long at(Clock::time_point ts) const {
        long t = std::chrono::duration_cast<microseconds>(ts - start).count() / step;
        return std::clamp<long>(t, 0, static_cast<long>(sizes.size()) - 1);
    }
};

// Patterns in this and the next two tables take exactly two longs, as logMessage passes two. It
// also picks from them with fixed moduli (4, 12 and 3), which must follow the table sizes.
const char* kTimeoutMessages[] = {
    "connection timeout after %ld ms to db-%ld",
    "Timeout waiting for lock on table orders (%ld ms, attempt %ld)",
    "upstream request TIMEOUT after %ld ms (retry %ld)",
    "client read TimeOut on socket %ld after %ld ms",
};
const char* kPlainMessages[] = {
    "GET /api/orders/%ld completed in %ld ms", "POST /api/checkout %ld answered 201 in %ld ms",
    "user %ld logged in from 10.0.%ld.7",      "cache miss for key session:%ld (shard %ld)",
    "processed batch %ld with %ld items",      "retrying request %ld: upstream returned 503 (%ld)",
    "scheduled job %ld finished in %ld ms",    "published %ld messages to topic orders-%ld",
    "payment %ld authorised for customer %ld", "rendered page /products/%ld in %ld ms",
    "inventory item %ld reserved, %ld left",   "sent mail %ld to queue %ld",
};
const char* kErrorMessages[] = {
    "failed to charge card for order %ld: declined (%ld)",
    "unhandled exception in worker %ld: null reference at line %ld",
    "database error on query %ld: unique violation (%ld)",
};

std::string logMessage(long i, const char* level) {
    const uint64_t r = mix(i * 5 + 3);
    const long a = static_cast<long>(mix(i) % 100000), b = static_cast<long>(mix(i + 1) % 2500);
    // Has to come before the timeout test: a multiple of 5000 is also a multiple of 100, so `r %
    // 100 < 6` would catch every one of these.
    if (r % 5000 == 0) return format("deadlock detected on relation orders (process %ld)", a);
    // Timeouts are drawn without regard to the level, so they occur on INFO lines too. The
    // template comes from higher bits of `r` than the ones that dominate the remainder test.
    if (r % 100 < 6) return format(kTimeoutMessages[(r >> 8) % 4], b, a % 16);
    if (level[0] == 'E') return format(kErrorMessages[(r >> 8) % 3], a, b);
    return format(kPlainMessages[(r >> 8) % 12], a, b);
}

// The attributes an OTLP log record of that kind would carry, integers as text as the OTLP
// conversion stores them.
std::string logAttributes(long i, const char* level) {
    const uint64_t r = mix(i * 13 + 1);
    const char* method = r % 4 == 0 ? "POST" : "GET";
    // The level is tested first, so an ERROR record has status 500 even where the draw would give
    // 404.
    const int status = level[0] == 'E' ? 500 : r % 50 == 0 ? 404 : 200;
    std::string out =
        format("{\"http.method\": \"%s\", \"http.status_code\": \"%d\", \"user.id\": \"u-%ld\"",
               method, status, static_cast<long>(r % 5000));
    if (level[0] == 'E') out += ", \"exception.type\": \"TimeoutError\"";
    return out + "}";
}

void seedLogs(PGconn* conn, long count, int days, Clock::time_point start, const Traces& traces,
              bool withAttributes) {
    std::string columns =
        "timestamp, service, host, level, message, trace_id, span_id, source, container_id";
    // Has to agree with the extra field pushed in the row loop below, or the rows won't match the
    // COPY column list.
    if (withAttributes) columns += ", attributes";
    CopyStream copy(conn, "logs", columns);
    // A million logs over one day are 86400 microseconds apart.
    const long step = kDayMicros / std::max(1L, count / days);
    Progress progress("logs", count);
    std::vector<std::optional<std::string>> row;
    for (long i = 0; i < count; ++i) {
        // One draw serves the whole row; each choice below shifts it by a different amount so that
        // the choices look independent of each other.
        const uint64_t r = mix(i * 3 + 2);
        const int service = static_cast<int>(r % kServiceCount);
        const long p = static_cast<long>((r >> 8) % 100);
        // The thresholds are cumulative: 4 % ERROR, 10 % WARN, 15 % DEBUG and the remaining 71 %
        // INFO.
        const char* level = p < 4 ? "ERROR" : p < 14 ? "WARN" : p < 29 ? "DEBUG" : "INFO";
        const bool otlp = service % 2 == 0;
        const auto ts = start + microseconds(i * step);
        const bool traced = (r >> 16) % 10 < 3;
        const long t = traces.at(ts);
        // The span index is taken modulo the size of trace `t`, so a logged span id belongs to a
        // span that seedSpans writes. Untraced rows get empty strings, not NULL. The container id
        // depends on the service only and appears on about half of its rows.
        row = {bench::timestampText(ts),
               kServices[service],
               hostOf(service, static_cast<int>((r >> 24) % kHostsPerService)),
               level,
               logMessage(i, level),
               traced ? Traces::traceId(t) : "",
               traced ? Traces::spanId(t, static_cast<int>((r >> 32) % traces.sizes[t])) : "",
               otlp                 ? "otlp"
               : (r >> 40) % 4 == 0 ? "file"
                                    : "stdout",
               (r >> 44) % 2 ? hex(mix(service * 7 + 1) & 0xffffffffffffUL, 12) : ""};
        if (withAttributes) {
            row.push_back(otlp ? std::optional(logAttributes(i, level)) : std::nullopt);
        }
        copy.row(row);
        progress.at(i + 1);
    }
    copy.end();
    progress.report(count);
}

// `family` selects the attributes in spanAttributes, and for "http" the first letter of `name`
// also counts: 'P' means POST, anything else GET.
struct Operation {
    const char* service;
    const char* name;
    const char* family;  // "http", "db", "cache", "messaging" or "internal"
};
// Root spans draw from these entries with a fixed modulus of 4; all other spans draw from kCalls.
const Operation kEntries[] = {{"gateway", "GET /api/orders/{id}", "http"},
                              {"frontend", "GET /products", "http"},
                              {"api", "POST /api/checkout", "http"},
                              {"web", "GET /account", "http"}};
const Operation kCalls[] = {{"auth", "auth.check", "http"},
                            {"orders", "GET /orders/{id}", "http"},
                            {"inventory", "GET /inventory/{sku}", "http"},
                            {"payments", "POST /payments/charge", "http"},
                            {"billing", "POST /invoices", "http"},
                            {"users", "GET /users/{id}", "http"},
                            {"search", "search.query", "internal"},
                            {"shipping", "POST /shipments", "http"},
                            {"db", "SELECT orders", "db"},
                            {"db", "INSERT audit", "db"},
                            {"cache", "cache.get", "cache"},
                            {"queue", "publish orders", "messaging"},
                            {"notifications", "render template", "internal"},
                            {"mail", "send", "messaging"}};
constexpr int kCallCount = sizeof kCalls / sizeof *kCalls;

// Builds the JSON object as text. Nothing is escaped, so operation names must not contain quotes
// or backslashes. `failed` refers to this one span, not to its trace.
std::string spanAttributes(const Operation& op, long t, bool failed, bool numbers,
                           Clock::time_point end) {
    std::string out = "{";
    if (std::string_view(op.family) == "http") {
        const uint64_t r = mix(t * 3 + 11);
        // Tested in order: a failed span is 500, then one in 40 is 404, then POST gives 201 and
        // GET 200.
        const int status = failed ? 500 : r % 40 == 0 ? 404 : op.name[0] == 'P' ? 201 : 200;
        out += format("\"http.method\": \"%s\", \"http.route\": \"%s\", ",
                      op.name[0] == 'P' ? "POST" : "GET", op.name);
        out += numbers ? format("\"http.status_code\": %d, ", status)
                       : format("\"http.status_code\": \"%d\", ", status);
    } else if (std::string_view(op.family) == "db") {
        out +=
            "\"db.system\": \"postgresql\", \"db.statement\": \"SELECT * FROM orders WHERE "
            "id = $1\", ";
    } else if (std::string_view(op.family) == "cache") {
        out += format("\"cache.hit\": %s, ", mix(t) % 3 ? "true" : "false");
    } else if (std::string_view(op.family) == "messaging") {
        out += "\"messaging.system\": \"kafka\", \"messaging.destination\": \"orders\", ";
    }
    // Written for every family, so the parts above can end in a comma and an "internal" span still
    // gets a valid object.
    out += "\"otel.library.name\": \"kelvra-bench\"";
    if (failed) {
        out += ", \"span.events\": [{\"name\": \"exception\", \"time\": \"" +
               bench::timestampText(end) +
               "\", \"attributes\": {\"exception.type\": \"TimeoutError\"}}]";
    }
    return out + "}";
}

// Places the spans of one trace after another: the root covers the whole trace and each later span
// is fitted into the time of a parent placed before it. Rows follow the trace starts, while spans
// within a trace aren't sorted by start time.
void seedSpans(PGconn* conn, const Traces& traces) {
    CopyStream copy(conn, "spans",
                    "trace_id, span_id, parent_span_id, service, operation, start_time, "
                    "end_time, duration_ns, status_code, status_message, kind, attributes");
    long total = 0;
    for (int n : traces.sizes) total += n;
    Progress progress("spans", total);
    long done = 0;
    // The start is an offset from the start of the trace, not from the start of the data set.
    struct Placed {
        long startMicros, durationMicros;
    };
    std::vector<Placed> placed;
    for (long t = 0; t < static_cast<long>(traces.sizes.size()); ++t) {
        const int n = traces.sizes[t];
        const std::string traceId = Traces::traceId(t);
        const auto traceStart = traces.start + microseconds(t * traces.step);
        const bool failed = mix(t * 7 + 5) % 100 < 3;
        const bool numbers = t % 3 != 0;
        // 10 ms to ~200 ms, a slow tail of 2 %, failed traces 0.4 s to 3 s (a timeout).
        long rootMicros = static_cast<long>(10000 * std::exp(3 * unit(t * 5 + 1)));
        if (mix(t * 7 + 6) % 50 == 0) rootMicros = 500000 + static_cast<long>(mix(t) % 2500000);
        // Comes after the slow-tail draw, so a failed trace always gets its length from here:
        // 400000 plus at most 2599999 microseconds.
        if (failed) rootMicros = 400000 + static_cast<long>(mix(t + 9) % 2600000);
        // Parents have a lower index than their children, so the last span can't have any and is
        // sure to be a leaf. -1 matches no index in a trace that doesn't fail.
        const int failingSpan = failed ? n - 1 : -1;
        // Entry 0 is already final here; the others are overwritten when their turn comes. The
        // vector isn't resized in the span loop, so the reference `p` below stays valid.
        placed.assign(static_cast<size_t>(n), {0, rootMicros});
        for (int j = 0; j < n; ++j) {
            const uint64_t r = mix(t * 64 + j);
            int parent = -1;
            if (j > 0) {
                // Mostly children of recent spans, so the trees have some depth.
                parent = j <= 2 ? 0 : j - 1 - static_cast<int>(r % 3);
                // The parent is already placed: spans 1 and 2 hang from the root, and span 10, for
                // example, from 9, 8 or 7.
                const Placed& p = placed[parent];
                // An ordinary span takes 10 to 60 % of its parent's time. The failing one takes 90
                // %, so it accounts for most of the time its parent spends.
                const double share = j == failingSpan ? 0.9 : 0.1 + 0.5 * unit(r);
                placed[j].durationMicros =
                    std::max(1L, static_cast<long>(p.durationMicros * share));
                // Only the time the child leaves free is used to shift it, so it ends no later
                // than its parent. A failing span of 90000 microseconds in a parent of 100000
                // leaves 10000 and starts 5000 in.
                placed[j].startMicros =
                    p.startMicros +
                    static_cast<long>((p.durationMicros - placed[j].durationMicros) *
                                      (j == failingSpan ? 0.5 : unit(r + 1)));
            }
            const Operation& op =
                j == 0 ? kEntries[mix(t * 3 + 1) % 4] : kCalls[(r >> 8) % kCallCount];
            // Marks the root and the failing leaf of a failed trace; the spans between them keep
            // OK or UNSET.
            const bool error = j == 0 ? failed : j == failingSpan;
            const auto begin = traceStart + microseconds(placed[j].startMicros);
            const auto end = begin + microseconds(placed[j].durationMicros);
            const char* status = error ? "ERROR" : (r >> 20) % 2 ? "OK" : "UNSET";
            // The root's parent id is an empty string, not NULL. The duration column is in
            // nanoseconds, hence the factor 1000.
            copy.row({traceId, Traces::spanId(t, j), j == 0 ? "" : Traces::spanId(t, parent),
                      op.service, op.name, bench::timestampText(begin), bench::timestampText(end),
                      std::to_string(placed[j].durationMicros * 1000), status,
                      error ? "deadline exceeded" : "",
                      j == 0                                  ? "SERVER"
                      : std::string_view(op.family) == "http" ? "CLIENT"
                                                              : "INTERNAL",
                      spanAttributes(op, t, error, numbers, end)});
            progress.at(++done);
        }
    }
    copy.end();
    progress.report(done);
}

// A query that fails counts as a missing column, so the logs are then loaded without attributes
// instead of ending the program.
bool hasColumn(PGconn* conn, const char* table, const char* column) {
    const char* params[] = {table, column};
    PGresult* res = PQexecParams(conn,
                                 "SELECT 1 FROM information_schema.columns WHERE table_name = $1 "
                                 "AND column_name = $2",
                                 2, nullptr, params, nullptr, nullptr, 0);
    const bool found = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0;
    PQclear(res);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt(argc, argv);
    std::string url = opt.required("url");
    long metrics = opt.number("metrics", 1000000);
    long logs = opt.number("logs", 1000000);
    long spans = opt.number("spans", 200000);
    int days = static_cast<int>(opt.number("days", 1));
    // Passing --now fixes the time range; with the default, the same options give other timestamps
    // on each run.
    long now = opt.number("now", static_cast<long>(Clock::to_time_t(Clock::now())));
    // Ensures what the loaders rely on: at least one sample per series and day, one log a day, and
    // a non-empty trace list for Traces::at to clamp to.
    if (days < 1 || metrics < kSeriesCount * days || logs < days || spans < 5) {
        bench::fail(
            "need at least one day, one sample per series and day, a log a day and a "
            "trace");
    }
    auto start = Clock::from_time_t(now) - std::chrono::hours(24) * days;
    auto began = std::chrono::steady_clock::now();

    // Each loader keeps its connection in COPY mode for its whole run, and a libpq connection
    // can't be used by two threads at once.
    PGconn* a = bench::connect(url);
    PGconn* b = bench::connect(url);
    PGconn* c = bench::connect(url);
    // Asked before the threads start, as `a` can't run a query during its COPY. The variable hides
    // the function of the same name within main.
    const bool logAttributes = hasColumn(a, "logs", "attributes");
    // Built in full before the threads start and const from then on, so the log and span loaders
    // read it without a lock.
    const Traces traces(spans, days, start);
    std::thread tm([&] { seedMetrics(a, metrics, days, start); });
    std::thread tl([&] { seedLogs(b, logs, days, start, traces, logAttributes); });
    std::thread ts([&] { seedSpans(c, traces); });
    // The lambdas hold references to main's locals, so all three threads must end before these go
    // away; `a` is also free for the statements below only after its COPY has ended.
    tm.join();
    tl.join();
    ts.join();

    bench::exec(a, "TRUNCATE agents, alerts");
    // Uses the two-digit host names of hostOf, so the agents sit on hosts 00 to 49 of the 60.
    // Every fifth is inactive, 10 in all.
    bench::exec(a,
                "INSERT INTO agents (hostname, ip, version, status) "
                "SELECT 'host-' || lpad(g::text, 2, '0'), '10.0.0.' || g, '1.0.0', "
                "CASE WHEN g % 5 = 0 THEN 'inactive' ELSE 'active' END "
                "FROM generate_series(0, 49) g");
    // Multiples of 3 from 1 to 200 fire, which makes 66 firing and 134 resolved alerts.
    bench::exec(a,
                "INSERT INTO alerts (name, severity, service, host, message, status) "
                "SELECT 'alert-' || g, 'warning', 'api', 'host-01', 'threshold exceeded', "
                "CASE WHEN g % 3 = 0 THEN 'firing' ELSE 'resolved' END "
                "FROM generate_series(1, 200) g");
    for (PGconn* conn : {a, b, c}) PQfinish(conn);
    long spanRows = 0;
    for (int n : traces.sizes) spanRows += n;
    // Repeats the rounding of seedMetrics so that the summary gives the rows written, not the
    // number asked for. The two formulas must stay the same.
    const long perSeriesPerDay = std::max(1L, metrics / days / kSeriesCount);
    std::printf(
        "{\"metrics\": %ld, \"logs\": %ld, \"spans\": %ld, \"traces\": %zu, \"series\": %d, "
        "\"log_attributes\": %s, \"seconds\": %.1f}\n",
        perSeriesPerDay * days * kSeriesCount, logs, spanRows, traces.sizes.size(), kSeriesCount,
        logAttributes ? "true" : "false",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return 0;
}
