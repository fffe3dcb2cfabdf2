// Bare-SQL baseline for the query scenarios: runs the statements a query endpoint sends, with
// the same texts and the same bound parameters (text format, types left to the server,
// prepared once per connection), in a loop over C connections in C threads for D seconds.
// Prints one JSON line: requests, requests/s, p50 and p99 in milliseconds.
//
//   query_baseline --url URL --statement metrics|logs|traces|trace-detail|overview
//                  [--connections 16] [--seconds 10]
//                  [--service S] [--name N] [--q Q] [--limit L] [--ids FILE]
//                  [--explain PLAN_FILE]
//
// One "request" is what one HTTP request costs the database: one statement, or for the
// overview its four counts one after another. Time windows are the last hour, taken anew
// for every request as the server does. With --explain, the statements run once under
// EXPLAIN (ANALYZE, BUFFERS) instead, the plans go to the file and the line holds the
// execution time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pg_bench.h"

namespace {

const char* kSeries =
    "\n\t\tSELECT timestamp, value FROM metrics\n"
    "\t\tWHERE service = $1 AND name = $2 AND timestamp >= $3 AND timestamp <= $4\n"
    "\t\tORDER BY timestamp ASC\n\t\tLIMIT 1000";
const char* kLogSearch =
    "SELECT timestamp, service, host, level, message, source, container_id \n\t\t\t"
    "FROM logs WHERE timestamp >= $1 AND timestamp <= $2"
    " AND service = $3 AND message ILIKE $4 ORDER BY timestamp DESC LIMIT $5";
const char* kTraceSearch =
    "SELECT DISTINCT trace_id, service, operation, MIN(start_time), MAX(duration_ns)\n\t\t\t"
    "FROM spans WHERE start_time >= $1 AND start_time <= $2"
    " GROUP BY trace_id, service, operation ORDER BY MIN(start_time) DESC LIMIT $3";
const char* kTraceDetail =
    "\n\t\tSELECT trace_id, span_id, parent_span_id, service, operation, start_time, end_time, "
    "duration_ns, status_code, status_message, kind\n\t\tFROM spans WHERE trace_id = $1 "
    "ORDER BY start_time";
const char* kOverview[] = {
    "SELECT COUNT(*) FROM agents",
    "SELECT COUNT(*) FROM agents WHERE status = 'active'",
    "SELECT COUNT(*) FROM alerts WHERE status = 'firing'",
    "SELECT COUNT(DISTINCT service) FROM metrics",
};

const char* kNames[] = {"q0", "q1", "q2", "q3"};

struct Settings {
    std::string statement, service, name, q, limit;
    std::vector<std::string> ids;
};

class Runner {
  public:
    Runner(PGconn* conn, const Settings& s, size_t offset) : conn_(conn), s_(s), next_(offset) {
        if (s_.statement == "overview") {
            for (const char* sql : kOverview) statements_.push_back(sql);
        } else {
            statements_.push_back(sqlFor(s_.statement));
        }
        for (size_t i = 0; i < statements_.size(); ++i) {
            bench::prepare(conn_, kNames[i], statements_[i]);
        }
    }

    // One request's statements. With `plans`, each runs once under EXPLAIN (ANALYZE, BUFFERS)
    // with the same parameters instead, its plan is appended to `plans`, and the result is
    // the sum of the execution times in milliseconds.
    double once(std::string* plans = nullptr) {
        auto now = bench::Clock::now();
        std::string from = bench::timestampText(now - std::chrono::hours(1));
        std::string to = bench::timestampText(now);
        std::string pattern = "%" + s_.q + "%";
        std::vector<const char*> params;
        if (s_.statement == "metrics") {
            params = {s_.service.c_str(), s_.name.c_str(), from.c_str(), to.c_str()};
        } else if (s_.statement == "logs") {
            params = {from.c_str(), to.c_str(), s_.service.c_str(), pattern.c_str(),
                      s_.limit.c_str()};
        } else if (s_.statement == "traces") {
            params = {from.c_str(), to.c_str(), s_.limit.c_str()};
        } else if (s_.statement == "trace-detail") {
            params = {s_.ids[next_++ % s_.ids.size()].c_str()};
        }
        double executionMs = 0;
        for (size_t i = 0; i < statements_.size(); ++i) {
            if (plans) {
                executionMs += explain(statements_[i], params, *plans);
            } else {
                run(kNames[i], params);
            }
        }
        return executionMs;
    }

    static const char* sqlFor(const std::string& statement) {
        if (statement == "metrics") return kSeries;
        if (statement == "logs") return kLogSearch;
        if (statement == "traces") return kTraceSearch;
        if (statement == "trace-detail") return kTraceDetail;
        bench::fail("unknown --statement " + statement);
    }

  private:
    // Reads every value, as a client building a response would.
    void run(const char* name, const std::vector<const char*>& params) {
        PGresult* res = PQexecPrepared(conn_, name, static_cast<int>(params.size()), params.data(),
                                       nullptr, nullptr, 0);
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
            size_t bytes = 0;
            for (int r = 0; r < PQntuples(res); ++r) {
                for (int c = 0; c < PQnfields(res); ++c) bytes += PQgetlength(res, r, c);
            }
            checksum_ += bytes;
        }
        bench::expect(conn_, res, PGRES_TUPLES_OK, name);
    }

    double explain(const char* sql, const std::vector<const char*>& params, std::string& out) {
        std::string text = std::string("EXPLAIN (ANALYZE, BUFFERS) ") + sql;
        PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                                     params.data(), nullptr, nullptr, 0);
        double ms = 0;
        out += "-- statement:";
        out += sql;
        out += "\n-- parameters:";
        for (const char* p : params) {
            out += " '";
            out += p;
            out += "'";
        }
        out += "\n";
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
            for (int r = 0; r < PQntuples(res); ++r) {
                std::string line = PQgetvalue(res, r, 0);
                if (line.rfind("Execution Time: ", 0) == 0)
                    ms = std::strtod(line.c_str() + 16, nullptr);
                out += line + "\n";
            }
            out += "\n";
        }
        bench::expect(conn_, res, PGRES_TUPLES_OK, "explain");
        return ms;
    }

    PGconn* conn_;
    const Settings& s_;
    size_t next_;
    size_t checksum_ = 0;
    std::vector<const char*> statements_;
};

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt(argc, argv);
    std::string url = opt.required("url");
    Settings s{opt.required("statement"),
               opt.text("service", "system"),
               opt.text("name", "cpu.usage_percent"),
               opt.text("q"),
               opt.text("limit", "100"),
               {}};
    int connections = static_cast<int>(opt.number("connections", 16));
    double seconds = static_cast<double>(opt.number("seconds", 10));
    if (s.statement == "trace-detail") {
        std::ifstream in(opt.required("ids"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) s.ids.push_back(line);
        }
        if (s.ids.empty()) bench::fail("--ids names no trace id");
    }

    std::vector<PGconn*> conns;
    std::vector<Runner> runners;
    for (int i = 0; i < connections; ++i) {
        conns.push_back(bench::connect(url));
        runners.emplace_back(conns.back(), s, static_cast<size_t>(i) * 997);
    }
    std::vector<std::vector<long>> latencies(connections);
    for (Runner& r : runners) r.once();  // warm: plans cached, pages read
    if (std::string planFile = opt.text("explain"); !planFile.empty()) {
        std::string plans;
        double ms = runners.front().once(&plans);
        std::ofstream(planFile) << plans;
        for (PGconn* c : conns) PQfinish(c);
        std::printf("{\"execution_ms\": %.3f}\n", ms);
        return 0;
    }

    auto begin = std::chrono::steady_clock::now();
    auto deadline = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&runner = runners[i], &lat = latencies[i], deadline] {
            for (;;) {
                auto t0 = std::chrono::steady_clock::now();
                if (t0 >= deadline) break;
                runner.once();
                auto t1 = std::chrono::steady_clock::now();
                lat.push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    std::vector<long> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    for (PGconn* c : conns) PQfinish(c);
    size_t n = all.size();
    double p50 = bench::quantileMs(all, 0.50);
    double p99 = bench::quantileMs(all, 0.99);
    std::printf("{\"requests\": %zu, \"rps\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f}\n", n,
                n / elapsed, p50, p99);
    return 0;
}
