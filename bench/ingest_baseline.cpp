// Storage baselines for ingestion: writes the rows that the ingestion scenarios send over
// HTTP straight through libpq, from N connections in N threads for a fixed time, and prints
// one JSON line with the rows per second.
//
//   ingest_baseline --url URL --table metrics|spans --mode per-row|pipeline|copy
//                   [--connections 16] [--seconds 10] [--batch 1000]
//   ingest_baseline --url URL --table metrics|logs|spans --mode copy --rows-file FILE
//                   [--connections 16] [--seconds 10]
//
// per-row: one INSERT per round trip, each committing alone (the floor: one WAL flush per
// row). pipeline: the batch's INSERTs pipelined with one Sync, so one round trip and one
// transaction per batch. copy: one COPY per batch, also one transaction (the ceiling).
//
// Without --rows-file the batch is the rows of the ingest-metrics or ingest-otlp request,
// made here. With it, the batch is the file: COPY text rows, written by the scenario along
// with the request body they come from, copied with the column list the server uses.
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pg_bench.h"

namespace {

using Row = std::vector<std::string>;

const char* kInsertMetric =
    "\n\t\t\tINSERT INTO metrics (timestamp, service, host, name, value, metric_type, tags)\n"
    "\t\t\tVALUES ($1, $2, $3, $4, $5, $6, $7)";
const char* kCopyMetrics =
    "COPY metrics (timestamp, service, host, name, value, metric_type, tags) FROM STDIN";
const char* kCopyLogs =
    "COPY logs (timestamp, service, host, level, message, trace_id, span_id, source, "
    "container_id, attributes) FROM STDIN";
const char* kAddLogAttributes = "ALTER TABLE logs ADD COLUMN IF NOT EXISTS attributes JSONB";
const char* kInsertSpan =
    "\n\t\t\tINSERT INTO spans (trace_id, span_id, parent_span_id, service, operation, "
    "start_time, end_time, duration_ns, status_code, status_message, kind, attributes)\n"
    "\t\t\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";
const char* kCopySpans =
    "COPY spans (trace_id, span_id, parent_span_id, service, operation, start_time, end_time, "
    "duration_ns, status_code, status_message, kind, attributes) FROM STDIN";

std::string shortest(double d) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, end);
}

std::string hex(unsigned long value, int digits) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%0*lx", digits, value);
    return buf;
}

// Sample i of a metric batch, as bench/scenarios/ingest.py writes it into the request body.
Row metricRow(int i, const std::string& timestamp) {
    return {timestamp,
            "svc-" + std::to_string(i % 10),
            std::string(i % 50 < 10 ? "host-0" : "host-") + std::to_string(i % 50),
            "metric." + std::to_string(i % 20),
            shortest(i * 0.25),
            "gauge",
            "{\"env\": \"prod\", \"region\": \"r" + std::to_string(i % 4) + "\"}"};
}

// Span j of resource r, as the server converts the OTLP body of bench/scenarios/ingest.py:
// 10 resources (services) of 10 spans each, span 0 of a resource being the parent of the rest.
Row spanRow(int r, int j, std::chrono::system_clock::time_point base) {
    using std::chrono::milliseconds;
    auto start = base + milliseconds(j);
    auto end = start + milliseconds(5);
    return {hex(0x5eed0000UL + r, 32),
            hex(r, 8) + hex(j, 8),
            j == 0 ? "" : hex(r, 8) + hex(0, 8),
            "svc-" + std::to_string(r),
            "op-" + std::to_string(j),
            bench::timestampText(start),
            bench::timestampText(end),
            "5000000",
            "OK",
            "",
            j == 0 ? "SERVER" : "CLIENT",
            "{\"http.method\": \"GET\", \"http.status_code\": \"200\", "
            "\"otel.library.name\": \"bench-tracer\", \"otel.library.version\": \"1.0\"}"};
}

std::vector<Row> batchRows(const std::string& table, int batch) {
    auto now = std::chrono::system_clock::now();
    std::vector<Row> rows;
    if (table == "metrics") {
        std::string ts = bench::timestampText(now);
        for (int i = 0; i < batch; ++i) rows.push_back(metricRow(i, ts));
    } else {
        for (int i = 0; i < batch; ++i) rows.push_back(spanRow(i / 10 % 10, i % 10, now));
    }
    return rows;
}

struct Worker {
    PGconn* conn = nullptr;
    long rows = 0;
};

void runPerRow(Worker& w, const std::vector<Row>& rows, const char* insert,
               std::chrono::steady_clock::time_point deadline) {
    bench::prepare(w.conn, "insert", insert);
    std::vector<const char*> values(rows.front().size());
    while (std::chrono::steady_clock::now() < deadline) {
        for (const Row& row : rows) {
            for (size_t k = 0; k < row.size(); ++k) values[k] = row[k].c_str();
            PGresult* res = PQexecPrepared(w.conn, "insert", static_cast<int>(values.size()),
                                           values.data(), nullptr, nullptr, 0);
            bench::expect(w.conn, res, PGRES_COMMAND_OK, "insert");
            ++w.rows;
            if (std::chrono::steady_clock::now() >= deadline) return;
        }
    }
}

// Sends what libpq holds while reading what arrives, so that neither side's buffers fill up
// and stall a long pipeline.
void flushPipeline(PGconn* conn) {
    while (PQflush(conn) == 1) {
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(PQsocket(conn), &readable);
        FD_SET(PQsocket(conn), &writable);
        if (select(PQsocket(conn) + 1, &readable, &writable, nullptr, nullptr) < 0) {
            bench::fail("select failed");
        }
        if (FD_ISSET(PQsocket(conn), &readable) && !PQconsumeInput(conn)) {
            bench::fail(std::string("pipeline: ") + PQerrorMessage(conn));
        }
    }
}

// The batch as pipelined INSERTs with one Sync at the end: one round trip and one
// transaction per batch, the statement by statement way the server writes a batch.
void runPipeline(Worker& w, const std::vector<Row>& rows, const char* insert,
                 std::chrono::steady_clock::time_point deadline) {
    bench::prepare(w.conn, "insert", insert);
    if (!PQenterPipelineMode(w.conn) || PQsetnonblocking(w.conn, 1) != 0) {
        bench::fail(std::string("pipeline mode: ") + PQerrorMessage(w.conn));
    }
    std::vector<const char*> values(rows.front().size());
    while (std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            for (size_t k = 0; k < row.size(); ++k) values[k] = row[k].c_str();
            if (!PQsendQueryPrepared(w.conn, "insert", static_cast<int>(values.size()),
                                     values.data(), nullptr, nullptr, 0)) {
                bench::fail(std::string("pipeline send: ") + PQerrorMessage(w.conn));
            }
            if (i % 128 == 127) flushPipeline(w.conn);  // big writes, bounded buffers
        }
        if (!PQpipelineSync(w.conn)) bench::fail("pipeline sync failed");
        flushPipeline(w.conn);
        // Each statement's result is followed by a NULL; the Sync's result comes last.
        for (size_t i = 0; i < rows.size(); ++i) {
            bench::expect(w.conn, PQgetResult(w.conn), PGRES_COMMAND_OK, "pipelined insert");
            if (PGresult* end = PQgetResult(w.conn)) {
                PQclear(end);
                bench::fail("pipeline: result without its end");
            }
        }
        bench::expect(w.conn, PQgetResult(w.conn), PGRES_PIPELINE_SYNC, "pipeline sync");
        w.rows += static_cast<long>(rows.size());
    }
}

// `data` is the batch in COPY's text format, `rows` lines of it.
void runCopy(Worker& w, const std::string& data, long rows, const char* copy,
             std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
        bench::copyIn(w.conn, copy, data);
        w.rows += rows;
    }
}

std::string copyData(const std::vector<Row>& rows) {
    std::string data;
    for (const Row& row : rows) bench::appendCopyRow(data, row);
    return data;
}

std::string readFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) bench::fail("cannot read " + path);
    std::string data;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
    std::fclose(f);
    return data;
}

const char* copyStatement(const std::string& table) {
    if (table == "metrics") return kCopyMetrics;
    if (table == "logs") return kCopyLogs;
    return kCopySpans;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt(argc, argv);
    std::string url = opt.required("url");
    std::string table = opt.text("table", "metrics");
    std::string mode = opt.text("mode", "copy");
    int connections = static_cast<int>(opt.number("connections", 16));
    int batch = static_cast<int>(opt.number("batch", table == "metrics" ? 1000 : 100));
    double seconds = static_cast<double>(opt.number("seconds", 10));
    std::string rowsFile = opt.text("rows-file");
    if (mode != "per-row" && mode != "pipeline" && mode != "copy") {
        bench::fail("--mode is per-row, pipeline or copy");
    }
    bool logs = table == "logs" && !rowsFile.empty();
    if (table != "metrics" && table != "spans" && !logs) {
        bench::fail("--table is metrics or spans, or logs with --rows-file");
    }
    if (!rowsFile.empty() && mode != "copy") bench::fail("--rows-file goes with --mode copy");

    bool metrics = table == "metrics";
    std::vector<Row> rows;
    std::string data;
    long dataRows = 0;
    if (rowsFile.empty()) {
        rows = batchRows(table, batch);
        if (mode == "copy") data = copyData(rows);
        dataRows = static_cast<long>(rows.size());
    } else {
        data = readFile(rowsFile);
        dataRows = static_cast<long>(std::count(data.begin(), data.end(), '\n'));
        if (dataRows == 0) bench::fail(rowsFile + " holds no rows");
    }
    std::vector<Worker> workers(connections);
    for (Worker& w : workers) w.conn = bench::connect(url);
    // The server adds the column at start-up; done here too so that the program runs alone.
    if (logs) bench::exec(workers.front().conn, kAddLogAttributes);

    auto begin = std::chrono::steady_clock::now();
    auto deadline = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (Worker& w : workers) {
        threads.emplace_back([&w, &rows, &mode, &data, &table, dataRows, metrics, deadline] {
            if (mode == "per-row") {
                runPerRow(w, rows, metrics ? kInsertMetric : kInsertSpan, deadline);
            } else if (mode == "pipeline") {
                runPipeline(w, rows, metrics ? kInsertMetric : kInsertSpan, deadline);
            } else {
                runCopy(w, data, dataRows, copyStatement(table), deadline);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    long total = 0;
    for (Worker& w : workers) {
        total += w.rows;
        PQfinish(w.conn);
    }
    std::printf("{\"rows\": %ld, \"seconds\": %.3f, \"rows_per_s\": %.1f}\n", total, elapsed,
                total / elapsed);
    return 0;
}
