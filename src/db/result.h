// The outcome of one statement: its rows (text format), or the error with its SQLSTATE and
// whether the database could not be reached (the connection failed) or refused the
// statement. Database errors are values, never exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/instant.h"

typedef struct pg_result PGresult;

namespace db {

enum class ErrorKind {
    kNone,
    kUnreachable,  // no connection could be opened, or it broke during the statement
    kTimedOut,     // the operation's deadline passed first (the statement was cancelled)
    kRefused,      // the server answered the statement with an error
};

class Result {
  public:
    Result() = default;
    // Takes ownership of `res` (may be null for commands sent in a pipeline that was aborted).
    static Result fromPG(PGresult* res);
    static Result failure(ErrorKind kind, std::string message, std::string sqlstate = {});

    bool ok() const { return kind_ == ErrorKind::kNone; }
    ErrorKind errorKind() const { return kind_; }
    // The database did not answer: it could not be reached, or not within the deadline.
    // Whether the statement took effect is unknown.
    bool unreachable() const {
        return kind_ == ErrorKind::kUnreachable || kind_ == ErrorKind::kTimedOut;
    }
    bool timedOut() const { return kind_ == ErrorKind::kTimedOut; }
    // The server refused for a reason of its own state, not the statement's: insufficient
    // resources such as a full disk (SQLSTATE class 53), operator intervention such as a
    // shutdown (57P), a connection exception (08). The same statement may succeed later.
    bool refusedForNow() const;
    const std::string& error() const { return error_; }
    const std::string& sqlstate() const { return sqlstate_; }

    int rows() const;
    int columns() const;
    int64_t affectedRows() const;  // from the command tag; 0 when none

    bool isNull(int row, int col) const;
    std::string_view text(int row, int col) const;  // empty for NULL

    // Typed readers: false when the value is NULL or cannot be read into the type.
    bool get(int row, int col, std::string& out) const;
    bool get(int row, int col, double& out) const;
    bool get(int row, int col, int64_t& out) const;
    bool get(int row, int col, bool& out) const;
    bool get(int row, int col, base::Instant& out) const;  // keeps the text's offset
    // Nullable readers: NULL gives no value (true); an unreadable value gives false.
    bool get(int row, int col, std::optional<std::string>& out) const;
    bool get(int row, int col, std::optional<base::Instant>& out) const;

    // Reads columns 0, 1, ... of `row` into `out...`; false when any of them cannot be read
    // (the caller skips such a row).
    template <class... T>
    bool row(int r, T&... out) const {
        int col = 0;
        return (get(r, col++, out) && ...);
    }

  private:
    std::shared_ptr<PGresult> res_;
    ErrorKind kind_ = ErrorKind::kNone;
    std::string error_;
    std::string sqlstate_;
};

// Takes the rows of a statement one at a time, each as a result of one row.
using RowSink = std::function<void(const Result& row)>;

// Parses PostgreSQL's ISO text of a timestamptz ("2026-01-02 15:04:05.123456+01",
// "+05:30", "+05:30:15") for the years 0001 to 9999 in UTC; of the years BC only the last day
// of 1 BC, where a zone west of UTC puts the first hours of year 1. The result keeps the
// text's offset.
std::optional<base::Instant> parsePgTimestamp(std::string_view text);

}  // namespace db
