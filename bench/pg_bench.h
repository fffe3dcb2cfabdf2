// Shared pieces of the benchmark's libpq programs: "--name value" options, blocking
// connections that end the program on failure, time texts PostgreSQL reads, latency figures.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Ends the process with exit status 1 without unwinding the stack, so open connections and results
// held by callers aren't released by their owners. [[noreturn]] lets callers carry on after the
// check without an else branch.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

class Options {
  public:
    // Consumes the arguments in pairs. A name without a value ends the program, a repeated name
    // keeps its last value, and names are stored without a check against a known list. The word
    // after a name is taken as its value even if it starts with "--".
    Options(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            std::string key = argv[i];
            if (key.rfind("--", 0) != 0 || i + 1 >= argc) fail("usage: --name value ...");
            values_[key.substr(2)] = argv[++i];
        }
    }

    std::string text(const std::string& key, const std::string& fallback = "") const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : it->second;
    }

    // The fallback serves only an absent option. A value that doesn't start with a number reads as
    // 0, and "10x" reads as 10.
    long number(const std::string& key, long fallback) const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
    }

    std::string required(const std::string& key) const {
        auto it = values_.find(key);
        if (it == values_.end()) fail("missing option --" + key);
        return it->second;
    }

  private:
    std::map<std::string, std::string> values_;
};

// The caller owns the connection and has to close it with PQfinish.
inline PGconn* connect(const std::string& url) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) fail(std::string("connect: ") + PQerrorMessage(conn));
    return conn;
}

// Takes ownership of `res`; ends the program unless it has the expected status.
inline void expect(PGconn* conn, PGresult* res, ExecStatusType status, const char* what) {
    // libpq reports a null result as PGRES_FATAL_ERROR, so running out of memory or losing the
    // connection also ends up here; the message then comes from the connection.
    if (PQresultStatus(res) != status) {
        // Copied into a string first, because PQclear frees the text inside the result.
        std::string message = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
        PQclear(res);
        fail(std::string(what) + ": " + message);
    }
    PQclear(res);
}

// Accepts statements with or without rows. Any other status goes to expect, which can't match it
// and so ends the program with the statement's text in the message.
inline void exec(PGconn* conn, const std::string& sql) {
    PGresult* res = PQexec(conn, sql.c_str());
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        PQclear(res);
        return;
    }
    expect(conn, res, PGRES_COMMAND_OK, sql.c_str());
}

// Passes no parameter types, which leaves the server to infer them from the statement.
inline void prepare(PGconn* conn, const char* name, const std::string& sql) {
    expect(conn, PQprepare(conn, name, sql.c_str(), 0, nullptr), PGRES_COMMAND_OK, "prepare");
}

using Clock = std::chrono::system_clock;

// "2024-05-01 12:00:00.123456+00": UTC with microseconds, as timestamptz input reads it.
inline std::string timestampText(Clock::time_point t) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
    std::time_t seconds = static_cast<std::time_t>(micros.count() / 1000000);
    long fraction = static_cast<long>(micros.count() % 1000000);
    // Before 1970 the remainder is negative. For -1 microsecond, seconds is 0 and fraction -1,
    // which becomes 999999 in second -1.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld+00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return buf;
}

// COPY's text format: backslash, tab, line feed and carriage return are escaped.
inline void appendCopyField(std::string& out, const std::string& value) {
    // A raw tab would start a new column and a raw line feed a new row. Doubling the backslash
    // also keeps a value that reads \N from being taken as NULL.
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

inline void appendCopyRow(std::string& out, const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\t';
        appendCopyField(out, fields[i]);
    }
    out += '\n';
}

// Feeds a COPY ... FROM STDIN that `conn` has started.
inline void sendCopyData(PGconn* conn, const std::string& data) {
    // The length is passed as an int, so one call must stay below 2 GiB; larger inputs have to be
    // split by the caller.
    if (PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1) {
        fail(std::string("copy: ") + PQerrorMessage(conn));
    }
}

inline void endCopy(PGconn* conn) {
    if (PQputCopyEnd(conn, nullptr) != 1) fail(std::string("copy: ") + PQerrorMessage(conn));
    // The first result after the end of the data tells whether the server accepted the rows; bad
    // input may only show up here.
    expect(conn, PQgetResult(conn), PGRES_COMMAND_OK, "copy");
    // libpq takes no new command until PQgetResult has returned null.
    for (PGresult* res; (res = PQgetResult(conn)) != nullptr;) PQclear(res);
}

// Runs `copySql` (a COPY ... FROM STDIN) with `data` as its whole input.
inline void copyIn(PGconn* conn, const std::string& copySql, const std::string& data) {
    expect(conn, PQexec(conn, copySql.c_str()), PGRES_COPY_IN, "copy start");
    sendCopyData(conn, data);
    endCopy(conn);
}

// Milliseconds at the given quantile of unsorted samples (microseconds).
inline double quantileMs(std::vector<long>& micros, double q) {
    if (micros.empty()) return 0;
    // The clamp covers q = 1, which would give an index one past the end. With 5 samples, q = 0.5
    // gives k = 2, the third smallest.
    size_t k = std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()));
    // Reorders the caller's vector, which does no harm to a later call with another quantile,
    // since that partitions the same samples again.
    std::nth_element(micros.begin(), micros.begin() + k, micros.end());
    return micros[k] / 1000.0;
}

}  // namespace bench
