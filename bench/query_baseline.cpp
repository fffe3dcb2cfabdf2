// Bare-SQL baseline for the query scenarios: runs the statements one HTTP request makes the
// server send, with the same texts and the same bound parameters (text format, types left to
// the server, prepared once per connection), in a loop over C connections in C threads for
// D seconds. Prints one JSON line: requests, requests/s, p50 and p99 in milliseconds.
//
//   query_baseline --url URL --request FILE [--connections 16] [--seconds 10] [--ids FILE]
//                  [--explain PLAN_FILE]
//
// The request file holds one item a line, a letter, a tab and a value in COPY's text escaping
// (\n, \t, \\), so statement texts keep their layout:
//   S <sql>       a statement; the parameter items after it are its parameters, in order
//   P <text>      a parameter
//   N             a NULL parameter
//   A <seconds>   the instant that many seconds before now, taken anew for every request
//   I             the next trace id of --ids (one per request, each connection starting
//                 elsewhere in the list)
// One "request" runs every statement of the file, one after another. With --explain, they run
// under EXPLAIN (ANALYZE, BUFFERS) instead, each planned for its parameters and with its
// generic plan; the plans go to the file and the line holds both execution times.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pg_bench.h"

namespace {

struct Param {
    enum class Kind { kText, kNull, kAgo, kId } kind;
    std::string text;
    long seconds = 0;
};

struct Statement {
    std::string sql;
    std::vector<Param> params;
    // Sent unprepared, planned for its values on every run ("U" after its "S" line), as the
    // server sends its searches whose plan depends on a value.
    bool planWithValues = false;
};

std::string unescape(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 == in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

std::vector<Statement> readRequest(const std::string& file) {
    std::ifstream in(file);
    if (!in) bench::fail("cannot read " + file);
    std::vector<Statement> statements;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const char kind = line[0];
        const std::string value = line.size() > 2 ? unescape(line.substr(2)) : "";
        if (kind == 'S') {
            statements.push_back({value, {}});
            continue;
        }
        if (statements.empty()) bench::fail(file + ": a parameter before the first statement");
        std::vector<Param>& params = statements.back().params;
        switch (kind) {
            case 'P':
                params.push_back({Param::Kind::kText, value});
                break;
            case 'N':
                params.push_back({Param::Kind::kNull, ""});
                break;
            case 'A':
                params.push_back({Param::Kind::kAgo, "", std::strtol(value.c_str(), nullptr, 10)});
                break;
            case 'I':
                params.push_back({Param::Kind::kId, ""});
                break;
            case 'U':
                statements.back().planWithValues = true;
                break;
            default:
                bench::fail(file + ": unknown item " + line.substr(0, 1));
        }
    }
    if (statements.empty()) bench::fail(file + " holds no statement");
    return statements;
}

class Runner {
  public:
    Runner(PGconn* conn, const std::vector<Statement>& statements,
           const std::vector<std::string>& ids, size_t offset)
        : conn_(conn), statements_(statements), ids_(ids), next_(offset) {
        for (size_t i = 0; i < statements_.size(); ++i) {
            bench::prepare(conn_, name(i).c_str(), statements_[i].sql);
        }
    }

    // Execution times of one statement under EXPLAIN ANALYZE, in milliseconds.
    struct Timing {
        double custom = 0;   // planned for the parameters at hand
        double generic = 0;  // the generic plan of the prepared statement
    };

    // One request's statements. With `plans`, each runs under EXPLAIN (ANALYZE, BUFFERS) with
    // the same parameters instead, twice: planned for those parameters, as a statement's
    // first five runs are, and with the prepared statement's generic plan, which PostgreSQL
    // may keep from the sixth run on; both plans are appended to `plans`, the times to `times`.
    void once(std::string* plans = nullptr, std::vector<Timing>* times = nullptr) {
        const auto now = bench::Clock::now();
        const std::string* id = ids_.empty() ? nullptr : &ids_[next_++ % ids_.size()];
        for (size_t i = 0; i < statements_.size(); ++i) {
            std::vector<std::string> texts;
            std::vector<const char*> values;
            texts.reserve(statements_[i].params.size());
            for (const Param& p : statements_[i].params) {
                switch (p.kind) {
                    case Param::Kind::kText:
                        texts.push_back(p.text);
                        break;
                    case Param::Kind::kAgo:
                        texts.push_back(
                            bench::timestampText(now - std::chrono::seconds(p.seconds)));
                        break;
                    case Param::Kind::kId:
                        if (!id) bench::fail("the request needs --ids");
                        texts.push_back(*id);
                        break;
                    case Param::Kind::kNull:
                        texts.emplace_back();
                        break;
                }
            }
            for (size_t k = 0; k < texts.size(); ++k) {
                values.push_back(statements_[i].params[k].kind == Param::Kind::kNull
                                     ? nullptr
                                     : texts[k].c_str());
            }
            if (plans) {
                Timing t;
                t.custom = explain(statements_[i].sql, values, *plans);
                t.generic = explainGeneric(name(i), values, *plans);
                times->push_back(t);
            } else {
                run(i, values);
            }
        }
    }

  private:
    static std::string name(size_t i) {
        std::string n = "q";
        return n += std::to_string(i);
    }

    // Reads every value, as a client building a response would.
    void run(size_t i, const std::vector<const char*>& params) {
        const std::string statement = name(i);
        const char* const* values = params.data();
        const int count = static_cast<int>(params.size());
        PGresult* res =
            statements_[i].planWithValues
                ? PQexecParams(conn_, statements_[i].sql.c_str(), count, nullptr, values, nullptr,
                               nullptr, 0)
                : PQexecPrepared(conn_, statement.c_str(), count, values, nullptr, nullptr, 0);
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
            size_t bytes = 0;
            for (int r = 0; r < PQntuples(res); ++r) {
                for (int c = 0; c < PQnfields(res); ++c) bytes += PQgetlength(res, r, c);
            }
            checksum_ += bytes;
        }
        bench::expect(conn_, res, PGRES_TUPLES_OK, statement.c_str());
    }

    double explain(const std::string& sql, const std::vector<const char*>& params,
                   std::string& out) {
        std::string text = "EXPLAIN (ANALYZE, BUFFERS) " + sql;
        PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                                     params.data(), nullptr, nullptr, 0);
        double ms = 0;
        out += "-- statement:\n" + sql + "\n-- parameters:";
        for (const char* p : params) {
            out += p ? std::string(" '") + p + "'" : std::string(" NULL");
        }
        out += "\n";
        if (PQresultStatus(res) == PGRES_TUPLES_OK) ms = readPlan(res, out);
        bench::expect(conn_, res, PGRES_TUPLES_OK, "explain");
        return ms;
    }

    double explainGeneric(const std::string& name, const std::vector<const char*>& params,
                          std::string& out) {
        std::string text = "EXPLAIN (ANALYZE, BUFFERS) EXECUTE " + name;
        for (size_t k = 0; k < params.size(); ++k) {
            text += k ? ", " : "(";
            if (!params[k]) {
                text += "NULL";
                continue;
            }
            char* literal = PQescapeLiteral(conn_, params[k], std::strlen(params[k]));
            if (!literal) bench::fail(std::string("escape: ") + PQerrorMessage(conn_));
            text += literal;
            PQfreemem(literal);
        }
        if (!params.empty()) text += ")";
        bench::exec(conn_, "SET plan_cache_mode = force_generic_plan");
        PGresult* res = PQexec(conn_, text.c_str());
        double ms = 0;
        out += "-- the same, generic plan of the prepared statement:\n";
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
            ms = readPlan(res, out);
        }
        bench::expect(conn_, res, PGRES_TUPLES_OK, "explain generic");
        bench::exec(conn_, "RESET plan_cache_mode");
        return ms;
    }

    // Appends the plan's lines; gives its execution time.
    static double readPlan(PGresult* res, std::string& out) {
        double ms = 0;
        for (int r = 0; r < PQntuples(res); ++r) {
            std::string line = PQgetvalue(res, r, 0);
            if (line.rfind("Execution Time: ", 0) == 0)
                ms = std::strtod(line.c_str() + 16, nullptr);
            out += line + "\n";
        }
        out += "\n";
        return ms;
    }

    PGconn* conn_;
    const std::vector<Statement>& statements_;
    const std::vector<std::string>& ids_;
    size_t next_;
    size_t checksum_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt(argc, argv);
    std::string url = opt.required("url");
    const std::vector<Statement> statements = readRequest(opt.required("request"));
    int connections = static_cast<int>(opt.number("connections", 16));
    double seconds = static_cast<double>(opt.number("seconds", 10));
    std::vector<std::string> ids;
    if (std::string idsFile = opt.text("ids"); !idsFile.empty()) {
        std::ifstream in(idsFile);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) ids.push_back(line);
        }
        if (ids.empty()) bench::fail("--ids names no trace id");
    }

    std::vector<PGconn*> conns;
    std::vector<Runner> runners;
    for (int i = 0; i < connections; ++i) {
        conns.push_back(bench::connect(url));
        runners.emplace_back(conns.back(), statements, ids, static_cast<size_t>(i) * 997);
    }
    std::vector<std::vector<long>> latencies(connections);
    for (Runner& r : runners) r.once();  // warm: plans cached, pages read
    if (std::string planFile = opt.text("explain"); !planFile.empty()) {
        std::string plans;
        std::vector<Runner::Timing> times;
        runners.front().once(&plans, &times);
        std::ofstream(planFile) << plans;
        for (PGconn* c : conns) PQfinish(c);
        Runner::Timing total;
        for (const Runner::Timing& t : times) {
            total.custom += t.custom;
            total.generic += t.generic;
        }
        std::printf("{\"execution_ms\": %.3f, \"generic_ms\": %.3f}\n", total.custom,
                    total.generic);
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
