// Prototype of a chunked layout for metric samples, against the present one row per sample.
// Takes the samples of the metrics table (the query data set of the benchmark) and writes
// them three ways into tables of its own, dropped at the end:
//
//  - rows:    a copy of the metrics table (LIKE metrics: same columns and indexes), one row
//             per sample, COPY batches of --batch rows in time order;
//  - chunks:  one row per series and time bucket holding the bucket's instants and values as
//             timestamptz[] and float8[], lz4-compressed (PostgreSQL compresses a row only
//             past about 2 kB, hence buckets of whole hours holding --chunk-samples samples of
//             a series on average, unless --bucket-seconds says otherwise), beside a
//             table of series (service, host, name, type, tags stored once). Each chunk is
//             written once, when its bucket is complete, as a server holding the open
//             buckets in memory would (which needs a log of its own to survive a crash);
//  - staged:  the same chunks made inside PostgreSQL: each bucket's samples go to a narrow
//             staging table (series id, instant, value) with COPY, then one INSERT ... SELECT
//             array_agg turns them into chunks and the staging rows are removed. Durable
//             without a log in the server; the cost is both steps.
//
// For each: samples/s written from --connections connections, CPU of all PostgreSQL
// processes per sample (from /proc, so only when PostgreSQL runs on this machine), WAL bytes
// per sample, bytes on disk per sample (heap, TOAST and indexes), the time of a query of one
// series over a day and over the last hour of the data (p50 of --runs), and the time of
// deleting the first quarter of the data (retention without partitions; with them it would
// be dropping a partition in either layout). One JSON line.
// A role that may run CHECKPOINT (a superuser) gives figures that do not depend on when the
// last checkpoint happened.
//
//   chunked_layout --url URL [--chunk-samples 240] [--bucket-seconds S] [--connections 16]
//                  [--batch 1000] [--runs 30] [--service api] [--name cpu.usage_percent]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pg_bench.h"

namespace {

const char* kRows = "chunked_bench_rows";
const char* kSeries = "chunked_bench_series";
const char* kChunks = "chunked_bench_chunks";
const char* kStagedChunks = "chunked_bench_chunks_staged";
const char* kStaging = "chunked_bench_staging";

const char* kCopyRows =
    "COPY chunked_bench_rows (timestamp, service, host, name, value, metric_type, tags) "
    "FROM STDIN";

struct Sample {
    int series;
    int64_t micros;
    std::string timestamp, value;
};

struct Series {
    std::string service, host, name, type, tags;
};

struct Data {
    std::vector<Series> series;
    std::vector<Sample> samples;  // in time order
};

// CPU seconds of every process of the PostgreSQL server that `conn` is connected to: the
// postmaster with what it has reaped, and its children now running. Negative when /proc does
// not show them (a server on another machine).
class PostgresCpu {
  public:
    explicit PostgresCpu(PGconn* conn) {
        PGresult* res = PQexec(conn, "SELECT pg_backend_pid()");
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
            long backend = std::strtol(PQgetvalue(res, 0, 0), nullptr, 10);
            long parent = 0;
            double unused;
            if (read(backend, parent, unused)) postmaster_ = parent;
        }
        PQclear(res);
    }

    double seconds() const {
        if (postmaster_ <= 0) return -1;
        double total = 0;
        DIR* proc = opendir("/proc");
        if (!proc) return -1;
        while (dirent* entry = readdir(proc)) {
            long pid = std::strtol(entry->d_name, nullptr, 10);
            long parent = 0;
            double cpu = 0;
            if (pid > 0 && read(pid, parent, cpu) && (pid == postmaster_ || parent == postmaster_))
                total += cpu;
        }
        closedir(proc);
        return total;
    }

  private:
    static bool read(long pid, long& parent, double& cpu) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t end = text.rfind(')');
        if (end == std::string::npos) return false;
        // after the name: state ppid ... utime(14) stime(15) cutime(16) cstime(17)
        std::vector<std::string> fields;
        size_t at = end + 2;
        while (at < text.size() && fields.size() < 16) {
            size_t next = text.find(' ', at);
            if (next == std::string::npos) next = text.size();
            fields.push_back(text.substr(at, next - at));
            at = next + 1;
        }
        if (fields.size() < 16) return false;
        parent = std::strtol(fields[1].c_str(), nullptr, 10);
        double ticks = 0;
        for (int i = 11; i <= 14; ++i) ticks += std::strtod(fields[i].c_str(), nullptr);
        cpu = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
        return true;
    }

    long postmaster_ = 0;
};

std::string scalar(PGconn* conn, const std::string& sql) {
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
        bench::expect(conn, res, PGRES_TUPLES_OK, sql.c_str());
        bench::fail(sql + ": no single value");
    }
    std::string value = PQgetvalue(res, 0, 0);
    PQclear(res);
    return value;
}

double number(PGconn* conn, const std::string& sql) {
    return std::strtod(scalar(conn, sql).c_str(), nullptr);
}

bool mayCheckpoint(PGconn* conn) {
    return scalar(conn,
                  "SELECT rolsuper OR pg_has_role(current_user, 'pg_checkpoint', 'USAGE') "
                  "FROM pg_roles WHERE rolname = current_user") == "t";
}

Data readSamples(PGconn* conn) {
    if (scalar(conn, "SELECT to_regclass('metrics') IS NOT NULL") != "t") {
        bench::fail("no metrics table: start the server once on this database");
    }
    PGresult* res = PQexec(conn,
                           "SELECT timestamp, (extract(epoch FROM timestamp) * 1000000)::int8, "
                           "service, host, name, value, coalesce(metric_type, ''), "
                           "coalesce(tags::text, '{}') FROM metrics ORDER BY timestamp");
    if (PQresultStatus(res) != PGRES_TUPLES_OK) bench::expect(conn, res, PGRES_TUPLES_OK, "read");
    Data data;
    std::map<std::string, int> ids;
    for (int r = 0; r < PQntuples(res); ++r) {
        Series s{PQgetvalue(res, r, 2), PQgetvalue(res, r, 3), PQgetvalue(res, r, 4),
                 PQgetvalue(res, r, 6), PQgetvalue(res, r, 7)};
        std::string key = s.service + '\t' + s.host + '\t' + s.name + '\t' + s.type + '\t' + s.tags;
        auto [it, added] = ids.emplace(key, static_cast<int>(data.series.size()));
        if (added) data.series.push_back(s);
        data.samples.push_back({it->second, std::strtoll(PQgetvalue(res, r, 1), nullptr, 10),
                                PQgetvalue(res, r, 0), PQgetvalue(res, r, 5)});
    }
    PQclear(res);
    if (data.samples.empty()) bench::fail("the metrics table is empty: load the data set first");
    return data;
}

// Runs `copySql` once for each of `batches`, spread over the connections in turn, and
// returns the wall-clock seconds taken.
double copyBatches(std::vector<PGconn*>& conns, const std::string& copySql,
                   const std::vector<std::string>& batches) {
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < conns.size(); ++t) {
        threads.emplace_back([&, t] {
            for (size_t b = t; b < batches.size(); b += conns.size()) {
                bench::copyIn(conns[t], copySql, batches[b]);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// COPY inputs of about `size` samples each (a line may hold several).
class Batches {
  public:
    explicit Batches(size_t size) : size_(size) {}
    void add(const std::string& line, size_t samples) {
        if (list.empty() || samples_ >= size_) {
            list.emplace_back();
            samples_ = 0;
        }
        list.back() += line;
        samples_ += samples;
    }
    std::vector<std::string> list;

  private:
    size_t size_;
    size_t samples_ = 0;
};

std::string rowLine(const Data& d, const Sample& s) {
    const Series& series = d.series[s.series];
    std::string line;
    bench::appendCopyRow(line, {s.timestamp, series.service, series.host, series.name, s.value,
                                series.type, series.tags});
    return line;
}

int64_t bucketOf(int64_t micros, int64_t bucketMicros) {
    return micros - ((micros % bucketMicros) + bucketMicros) % bucketMicros;
}

std::string microsText(int64_t micros) {
    return bench::timestampText(bench::Clock::time_point(std::chrono::microseconds(micros)));
}

// The smallest whole number of hours in which a series has `chunkSamples` samples on average.
int64_t bucketFor(const Data& d, long chunkSamples) {
    const double hours =
        std::max<double>((d.samples.back().micros - d.samples.front().micros) / 3.6e9, 1.0 / 3600);
    const double perSeriesHour = d.samples.size() / static_cast<double>(d.series.size()) / hours;
    const int64_t bucketHours =
        std::max<int64_t>(1, static_cast<int64_t>(std::ceil(chunkSamples / perSeriesHour)));
    return bucketHours * 3600L * 1000000L;
}

// The samples grouped by bucket, and within a bucket by series, in time order.
using Buckets = std::map<int64_t, std::map<int, std::vector<const Sample*>>>;

Buckets bucketed(const Data& d, int64_t bucketMicros) {
    Buckets buckets;
    for (const Sample& s : d.samples)
        buckets[bucketOf(s.micros, bucketMicros)][s.series].push_back(&s);
    return buckets;
}

// One COPY line of the chunks table: series id, bucket start, instants, values.
std::string chunkLine(int series, int64_t bucket, const std::vector<const Sample*>& samples) {
    std::string times = "{", values = "{";
    for (const Sample* s : samples) {
        if (times.size() > 1) {
            times += ',';
            values += ',';
        }
        times += '"' + s->timestamp + '"';
        values += s->value;
    }
    std::string line;
    bench::appendCopyRow(
        line, {std::to_string(series + 1), microsText(bucket), times + "}", values + "}"});
    return line;
}

struct Figures {
    double samplesPerSecond = 0, cpuMicrosPerSample = -1, walBytesPerSample = 0;
    double bytesPerSample = 0, queryDayMs = 0, queryHourMs = 0, deleteMs = 0;
};

// Measures the writing done by `write` (returning the seconds that count as writing time).
// A checkpoint first, where the role may run one, so that no phase pays for the pages of the
// one before and each starts writing full pages into the WAL afresh.
template <class Write>
void measureWrite(PGconn* conn, const PostgresCpu& cpu, bool checkpoint, size_t samples, Figures& f,
                  Write write) {
    if (checkpoint) bench::exec(conn, "CHECKPOINT");
    std::string walBefore = scalar(conn, "SELECT pg_current_wal_lsn()");
    double cpuBefore = cpu.seconds();
    double seconds = write();
    double cpuAfter = cpu.seconds();
    f.walBytesPerSample =
        number(conn, "SELECT pg_current_wal_lsn() - '" + walBefore + "'::pg_lsn") / samples;
    f.samplesPerSecond = samples / seconds;
    if (cpuBefore >= 0) f.cpuMicrosPerSample = (cpuAfter - cpuBefore) / samples * 1e6;
}

// Heap, TOAST and indexes of `tables` per sample, once VACUUM has set their maps up.
double sizePerSample(PGconn* conn, const std::vector<std::string>& tables, size_t samples) {
    std::string sum;
    for (const std::string& table : tables) {
        bench::exec(conn, "VACUUM ANALYZE " + table);
        sum += (sum.empty() ? "" : " + ") + std::string("pg_total_relation_size('") + table + "')";
    }
    return number(conn, "SELECT " + sum) / samples;
}

// p50 in milliseconds of `runs` runs of `sql` with `params` (after one run to warm the cache),
// reading every value; the number of rows goes to `rows`.
double queryMs(PGconn* conn, const std::string& sql, const std::vector<std::string>& params,
               int runs, int& rows) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    std::vector<long> micros;
    for (int i = 0; i <= runs; ++i) {
        auto begin = std::chrono::steady_clock::now();
        PGresult* res = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0);
        if (PQresultStatus(res) != PGRES_TUPLES_OK)
            bench::expect(conn, res, PGRES_TUPLES_OK, "query");
        size_t bytes = 0;
        for (int r = 0; r < PQntuples(res); ++r) {
            for (int c = 0; c < PQnfields(res); ++c) bytes += PQgetlength(res, r, c);
        }
        rows = PQntuples(res);
        PQclear(res);
        auto took = std::chrono::steady_clock::now() - begin;
        if (i > 0)
            micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        if (bytes == 0 && rows > 0) bench::fail("query: empty values");
    }
    return bench::quantileMs(micros, 0.5);
}

double timedMs(PGconn* conn, const std::string& sql) {
    auto begin = std::chrono::steady_clock::now();
    bench::exec(conn, sql);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
        .count();
}

std::string writeJson(const Figures& f) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "\"samples_per_s\": %.0f, \"pg_cpu_us_per_sample\": %.2f, "
                  "\"wal_bytes_per_sample\": %.1f, \"bytes_per_sample\": %.1f",
                  f.samplesPerSecond, f.cpuMicrosPerSample, f.walBytesPerSample, f.bytesPerSample);
    return buf;
}

std::string readJson(const Figures& f, int dayRows, int hourRows) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  ", \"query_day_ms\": %.2f, \"query_day_rows\": %d, \"query_hour_ms\": %.3f, "
                  "\"query_hour_rows\": %d, \"delete_quarter_ms\": %.1f",
                  f.queryDayMs, dayRows, f.queryHourMs, hourRows, f.deleteMs);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt(argc, argv);
    const std::string url = opt.required("url");
    const long chunkSamples = opt.number("chunk-samples", 240);
    const int connections = static_cast<int>(opt.number("connections", 16));
    const size_t batch = static_cast<size_t>(opt.number("batch", 1000));
    const int runs = static_cast<int>(opt.number("runs", 30));
    const std::string service = opt.text("service", "api");
    const std::string name = opt.text("name", "cpu.usage_percent");

    PGconn* conn = bench::connect(url);
    bench::exec(conn, "SET TimeZone = 'UTC'");
    bench::exec(conn, "SET client_min_messages = warning");
    const PostgresCpu cpu(conn);
    const bool checkpoints = mayCheckpoint(conn);
    const Data data = readSamples(conn);
    const size_t samples = data.samples.size();
    const int64_t last = data.samples.back().micros, first = data.samples.front().micros;
    const int64_t bucketMicros = opt.number("bucket-seconds", 0) > 0
                                     ? opt.number("bucket-seconds", 0) * 1000000L
                                     : bucketFor(data, chunkSamples);
    const Buckets buckets = bucketed(data, bucketMicros);
    const std::string to = microsText(last), dayFrom = microsText(last - 86400L * 1000000L),
                      hourFrom = microsText(last - 3600L * 1000000L);
    // the start of the bucket a quarter into the data: both layouts delete the same samples
    const std::string quarter = microsText(bucketOf(first + (last - first) / 4, bucketMicros));

    std::vector<PGconn*> conns;
    for (int i = 0; i < connections; ++i) {
        conns.push_back(bench::connect(url));
        bench::exec(conns.back(), "SET TimeZone = 'UTC'");
    }
    const std::string noVacuum = " SET (autovacuum_enabled = off, toast.autovacuum_enabled = off)";
    bench::exec(conn, std::string("DROP TABLE IF EXISTS ") + kRows + ", " + kChunks + ", " +
                          kStagedChunks + ", " + kStaging + ", " + kSeries);

    // One row per sample, as stored today. Autovacuum is off for the tables of this program, so
    // that none runs inside another's measurement; each write ends with an explicit VACUUM.
    Figures rows;
    bench::exec(conn, std::string("CREATE TABLE ") + kRows +
                          " (LIKE metrics INCLUDING ALL EXCLUDING DEFAULTS)");
    bench::exec(conn, std::string("ALTER TABLE ") + kRows +
                          " ALTER COLUMN id ADD GENERATED BY DEFAULT AS IDENTITY");
    bench::exec(conn, std::string("ALTER TABLE ") + kRows + noVacuum);
    {
        Batches batches(batch);
        for (const Sample& s : data.samples) batches.add(rowLine(data, s), 1);
        measureWrite(conn, cpu, checkpoints, samples, rows,
                     [&] { return copyBatches(conns, kCopyRows, batches.list); });
    }
    rows.bytesPerSample = sizePerSample(conn, {kRows}, samples);

    // Series once, chunks written whole.
    Figures chunks;
    bench::exec(conn, std::string("CREATE TABLE ") + kSeries +
                          " (id int PRIMARY KEY, service text NOT NULL, host text NOT NULL, "
                          "name text NOT NULL, metric_type text NOT NULL, tags jsonb NOT NULL, "
                          "UNIQUE (service, name, host, metric_type, tags))");
    for (const char* table : {kChunks, kStagedChunks}) {
        bench::exec(conn, std::string("CREATE TABLE ") + table +
                              " (series_id int NOT NULL, bucket_start timestamptz NOT NULL, "
                              "times timestamptz[] COMPRESSION lz4 NOT NULL, "
                              "values float8[] COMPRESSION lz4 NOT NULL, "
                              "PRIMARY KEY (series_id, bucket_start))");
        bench::exec(conn, std::string("ALTER TABLE ") + table + noVacuum);
    }
    {
        std::string series;
        for (size_t i = 0; i < data.series.size(); ++i) {
            const Series& s = data.series[i];
            bench::appendCopyRow(
                series, {std::to_string(i + 1), s.service, s.host, s.name, s.type, s.tags});
        }
        bench::copyIn(conn, std::string("COPY ") + kSeries + " FROM STDIN", series);
    }
    {
        Batches batches(batch);
        for (const auto& [bucket, bySeries] : buckets) {
            for (const auto& [series, list] : bySeries) {
                batches.add(chunkLine(series, bucket, list), list.size());
            }
        }
        measureWrite(conn, cpu, checkpoints, samples, chunks, [&] {
            return copyBatches(conns, std::string("COPY ") + kChunks + " FROM STDIN", batches.list);
        });
    }
    chunks.bytesPerSample = sizePerSample(conn, {kChunks, kSeries}, samples);

    // The same chunks through a staging table, bucket after bucket.
    Figures staged;
    bench::exec(conn,
                std::string("CREATE TABLE ") + kStaging +
                    " (series_id int NOT NULL, ts timestamptz NOT NULL, value float8 NOT NULL)");
    bench::exec(conn, std::string("ALTER TABLE ") + kStaging + noVacuum);
    {
        std::vector<Batches> perBucket;
        std::vector<int64_t> starts;
        for (const auto& [bucket, bySeries] : buckets) {
            std::vector<const Sample*> inTime;
            for (const auto& [series, list] : bySeries) {
                inTime.insert(inTime.end(), list.begin(), list.end());
            }
            std::sort(inTime.begin(), inTime.end(),
                      [](const Sample* a, const Sample* b) { return a->micros < b->micros; });
            Batches batches(batch);
            for (const Sample* s : inTime) {
                std::string line;
                bench::appendCopyRow(line, {std::to_string(s->series + 1), s->timestamp, s->value});
                batches.add(line, 1);
            }
            perBucket.push_back(std::move(batches));
            starts.push_back(bucket);
        }
        const std::string copy = std::string("COPY ") + kStaging + " FROM STDIN";
        const std::string compact =
            std::string("INSERT INTO ") + kStagedChunks +
            " SELECT series_id, $1::timestamptz, array_agg(ts ORDER BY ts), "
            "array_agg(value ORDER BY ts) FROM " +
            kStaging + " GROUP BY series_id";
        measureWrite(conn, cpu, checkpoints, samples, staged, [&] {
            double writing = 0;
            for (size_t b = 0; b < perBucket.size(); ++b) {
                writing += copyBatches(conns, copy, perBucket[b].list);
                const std::string start = microsText(starts[b]);
                const char* params[] = {start.c_str()};
                bench::exec(conn, "BEGIN");
                bench::expect(
                    conn,
                    PQexecParams(conn, compact.c_str(), 1, nullptr, params, nullptr, nullptr, 0),
                    PGRES_COMMAND_OK, "compaction");
                bench::exec(conn, std::string("TRUNCATE ") + kStaging);
                bench::exec(conn, "COMMIT");
            }
            return writing;
        });
    }
    staged.bytesPerSample = sizePerSample(conn, {kStagedChunks, kSeries}, samples);
    const std::string unlike =
        scalar(conn, std::string("SELECT count(*) FROM ((TABLE ") + kChunks + " EXCEPT ALL TABLE " +
                         kStagedChunks + ") UNION ALL (TABLE " + kStagedChunks +
                         " EXCEPT ALL TABLE " + kChunks + ")) d");
    const double perChunk =
        number(conn, std::string("SELECT avg(cardinality(times)) FROM ") + kChunks);

    // One series over the day and over the last hour: the server's statement without its
    // LIMIT 1000, and its counterpart over chunks.
    const std::string rowQuery = std::string("SELECT timestamp, value FROM ") + kRows +
                                 " WHERE service = $1 AND name = $2 AND timestamp >= $3 AND "
                                 "timestamp <= $4 ORDER BY timestamp ASC";
    const std::string chunkQuery =
        std::string("SELECT u.t, u.v FROM ") + kSeries + " s JOIN " + kChunks +
        " c ON c.series_id = s.id, unnest(c.times, c.values) AS u(t, v) "
        "WHERE s.service = $1 AND s.name = $2 AND c.bucket_start > $3::timestamptz - $5::interval "
        "AND c.bucket_start <= $4 AND u.t >= $3 AND u.t <= $4 ORDER BY u.t";
    const std::string bucketText = std::to_string(bucketMicros / 1000000) + " seconds";
    int rowDay = 0, rowHour = 0, chunkDay = 0, chunkHour = 0;
    rows.queryDayMs = queryMs(conn, rowQuery, {service, name, dayFrom, to}, runs, rowDay);
    rows.queryHourMs = queryMs(conn, rowQuery, {service, name, hourFrom, to}, runs, rowHour);
    chunks.queryDayMs =
        queryMs(conn, chunkQuery, {service, name, dayFrom, to, bucketText}, runs, chunkDay);
    chunks.queryHourMs =
        queryMs(conn, chunkQuery, {service, name, hourFrom, to, bucketText}, runs, chunkHour);
    if (rowDay != chunkDay || rowHour != chunkHour) {
        bench::fail("the layouts answer the query with different numbers of samples");
    }

    // Retention without partitions: the first quarter of the data deleted.
    rows.deleteMs =
        timedMs(conn, std::string("DELETE FROM ") + kRows + " WHERE timestamp < '" + quarter + "'");
    chunks.deleteMs = timedMs(
        conn, std::string("DELETE FROM ") + kChunks + " WHERE bucket_start < '" + quarter + "'");

    bench::exec(conn, std::string("DROP TABLE ") + kRows + ", " + kChunks + ", " + kStagedChunks +
                          ", " + kStaging + ", " + kSeries);
    for (PGconn* c : conns) PQfinish(c);
    PQfinish(conn);

    std::printf(
        "{\"samples\": %zu, \"series\": %zu, \"bucket_seconds\": %ld, \"samples_per_chunk\": %.1f, "
        "\"chunks_unlike\": %s, \"checkpoints\": %s, \"rows\": {%s%s}, \"chunks\": {%s%s}, "
        "\"staged\": {%s}}\n",
        samples, data.series.size(), static_cast<long>(bucketMicros / 1000000), perChunk,
        unlike.c_str(), checkpoints ? "true" : "false", writeJson(rows).c_str(),
        readJson(rows, rowDay, rowHour).c_str(), writeJson(chunks).c_str(),
        readJson(chunks, chunkDay, chunkHour).c_str(), writeJson(staged).c_str());
    return 0;
}
