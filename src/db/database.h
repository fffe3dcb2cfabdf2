// The asynchronous PostgreSQL handle: per reactor (io_context) a small pool of lazily
// opened non-blocking libpq connections driven by that reactor. Callers co_await a
// statement; it runs on a connection of the reactor the caller runs on. Statement texts
// are prepared once per connection; every parameter is bound, never spliced into SQL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "db/copy_data.h"
#include "db/result.h"
#include "db/statement.h"

namespace boost::asio {
class io_context;
}

namespace db {

// Rows written with COPY: `copySql` is "COPY <table> (<columns>) FROM STDIN", and each
// statement inserts one row, its parameters being the row's values in the COPY's column order
// (so the same statements serve as the row-by-row fallback). Both texts are constants whose
// lifetime covers the call. `format` is the COPY format asked for (see CopyFormat for what
// binary asks of the values' types); copyFormatFor says which one a batch goes in.
struct CopyBatch {
    std::string_view copySql;
    std::vector<Statement> rows;
    CopyFormat format = CopyFormat::kText;
};

struct PoolOptions {
    // Opened on demand. The server's max_connections (100 by default) must cover this
    // times the number of reactors, for every server process sharing the database.
    int connectionsPerReactor = 4;
    // The longest one call may take, from waiting for a free connection (and connecting)
    // to its last result. Past it the call fails with kTimedOut, the statement is cancelled
    // on the server and its connection is closed (a later call opens a new one).
    std::chrono::milliseconds operationTimeout{30000};
};

// What a handle on a standby reports, and how often it tries the standby during an outage.
struct StandbyOptions {
    // A call found the standby unreachable while it was thought available: an outage starts.
    std::function<void(const Result& failure)> lost;
    // A call reached the standby again: the outage is over.
    std::function<void()> back;
    // During an outage calls go to the primary; at most one call per interval tries the
    // standby first (and goes to the primary when it is still out).
    std::chrono::milliseconds retryInterval{1000};
};

class Database {
  public:
    // Creates the handle without contacting the server. A connection string libpq cannot
    // parse makes a handle all the same, whose every call fails with kUnreachable and libpq's
    // message, as an unavailable server's would. Fails (nothing, `error` set) only when
    // memory runs out. Sets the environment default PGDATESTYLE=ISO (unless set), so call it
    // before threads that read the environment start.
    static std::unique_ptr<Database> create(std::string conninfo, PoolOptions options,
                                            std::string& error);

    // A handle for reads on a standby (a streaming replica) of the database `primary` is on.
    // A call that cannot get a connection to the standby (refused, not answered in time,
    // libpq cannot parse `conninfo`) runs on `primary` instead, nothing having been sent to
    // the standby; a statement the standby answered with an error is that call's answer.
    // `primary` must outlive this handle.
    static std::unique_ptr<Database> createStandby(std::string conninfo, PoolOptions options,
                                                   Database& primary, StandbyOptions standby,
                                                   std::string& error);
    ~Database();

    // Gives `reactor` a pool of its own. Call for every io_context before it serves; a call
    // from an io_context that was not attached attaches it then. Calls from any other
    // executor (a thread pool, a strand) fail with kUnreachable. Each io_context must be run
    // by one thread only. The handle must be destroyed before the io_contexts.
    void attach(boost::asio::io_context& reactor);

    // Opens (or reuses) a connection and checks that the server answers.
    boost::asio::awaitable<Result> ping();

    // One statement with bound parameters (extended protocol, prepared once per connection).
    boost::asio::awaitable<Result> query(std::string_view sql, std::vector<Param> params = {});
    // The same, with the rows handed to `rows` one at a time as they arrive instead of held
    // in the result (which then has none), so that an answer of any size takes the memory
    // of one row here. Rows may have reached `rows` before a failure.
    boost::asio::awaitable<Result> queryRows(std::string_view sql, std::vector<Param> params,
                                             RowSink rows);
    boost::asio::awaitable<Result> exec(std::string_view sql, std::vector<Param> params = {}) {
        return query(sql, std::move(params));
    }

    // A multi-statement text without parameters over the simple protocol: PostgreSQL runs
    // it as one implicit transaction.
    boost::asio::awaitable<Result> batch(std::string_view sql);

    // Statements sent in pipeline mode with a Sync after each, so each commits on its own
    // while the whole batch costs one round trip. One result per statement, in order.
    boost::asio::awaitable<std::vector<Result>> pipeline(std::vector<Statement> statements);

    // Statements sent in pipeline mode with one Sync at the end: one implicit transaction,
    // all or nothing. On success every result is ok; on failure the first failing
    // statement carries the error and the others report that they were not applied.
    boost::asio::awaitable<std::vector<Result>> transaction(std::vector<Statement> statements);

    // The ingestion write: a COPY of all rows (one statement, all rows or none, one flush).
    // When the database refuses the COPY, the rows' statements run row by row with
    // `pipeline`, so that every row it accepts is stored and every row it refuses carries its
    // own error; unless the refusal is one for now (Result::refusedForNow: a full disk, say),
    // which every row gets. When the database cannot be reached, or does not answer in time,
    // every result says so (unreachable()) and nothing is written row by row. A batch that no
    // COPY format can carry (a NUL byte in a text one) goes the row-by-row way directly.
    boost::asio::awaitable<std::vector<Result>> copyRows(CopyBatch batch);

    // Closes every connection of every pool; later calls fail with kUnreachable. Safe from any
    // thread: the pool of a stopped reactor is closed at once (so stop and join the reactor
    // threads first if the connections must be gone on return), that of a running reactor
    // on that reactor, a lent connection when it comes back. The destructor closes too.
    void close();

    struct Impl;

  private:
    explicit Database(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace db
