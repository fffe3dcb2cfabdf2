// One non-blocking libpq connection driven by the reactor that owns it: connecting, the
// per-connection cache of prepared statements, pipelined statements, simple-protocol
// batches and COPY FROM STDIN. Used only from its reactor's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/result.h"

typedef struct pg_conn PGconn;

namespace db {

class Connection {
  public:
    Connection(boost::asio::io_context& reactor, const std::string& conninfo);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool isOpen() const { return conn_ != nullptr; }

    // Without blocking, drops an idle connection whose server has gone away (a terminated
    // backend leaves its last words and end-of-file in the socket), so that the next
    // statement runs on a fresh connection instead of failing.
    void checkIdle();

    // Every wait of the calls that follow ends at `deadline`: such a call then fails with
    // kTimedOut, the statement it ran is cancelled on the server and the connection closed.
    void setDeadline(std::chrono::steady_clock::time_point deadline);

    // Opens the connection unless it is open. Fails with kUnreachable and libpq's message,
    // or with kTimedOut.
    boost::asio::awaitable<Result> open();

    // Sends the statements in pipeline mode, with a Sync after each one (each commits on its
    // own) or, when `oneTransaction`, one Sync after all of them. One result per statement.
    // With `rows` (for a single statement only) the rows are handed to it one at a time as
    // they arrive (libpq's single-row mode), and the statement's result holds none.
    boost::asio::awaitable<std::vector<Result>> run(
        std::shared_ptr<const std::vector<Statement>> statements, bool oneTransaction,
        const RowSink* rows = nullptr);

    // A multi-statement text over the simple protocol: ok, or the first error.
    boost::asio::awaitable<Result> runSimple(std::string sql);

    // Runs `copySql` (a COPY ... FROM STDIN in `format`) and streams every statement's
    // parameters as one row of its data. One result for the whole COPY: ok when every row was
    // stored, refused (nothing stored), or unreachable (the connection is closed).
    boost::asio::awaitable<Result> copyIn(std::string copySql,
                                          std::shared_ptr<const std::vector<Statement>> rows,
                                          CopyFormat format);

    void close();

  private:
    enum class Wait { kRead, kWrite, kReadOrWrite };
    struct Exchange;
    struct Next {
        PGresult* res = nullptr;        // owned by the receiver
        std::optional<Result> failure;  // the connection failed first
    };

    boost::asio::awaitable<bool> waitSocket(Wait what);
    boost::asio::awaitable<void> drive(Exchange& ex);
    void readResults(Exchange& ex);
    boost::asio::awaitable<Next> nextResult();
    boost::asio::awaitable<std::optional<Result>> sendCopyPiece(std::string_view piece);
    boost::asio::awaitable<std::optional<Result>> sendCopyData(
        std::shared_ptr<const std::vector<Statement>> rows, CopyFormat format);
    void sendStatements(Exchange& ex, bool oneTransaction);
    std::vector<Result> resultsOf(Exchange& ex);
    void take(Exchange& ex, PGresult* res);
    void takeSimple(Exchange& ex, PGresult* res);
    void takePipelined(Exchange& ex, PGresult* res);
    // The result of the command at ex.items[ex.next]; `failed`: the server's error for it.
    void takeCommandResult(Exchange& ex, Result r, bool failed);
    Result broken(const std::string& message);
    // The failure of a wait that did not end ready: the deadline's, or `message`.
    Result waitFailed(const char* message);
    std::string connectionError() const;
    bool sessionEnded(const PGresult* res) const;
    static void noticed(void* self, const PGresult* res);

    std::string conninfo_;
    boost::asio::posix::stream_descriptor socket_;
    PGconn* conn_ = nullptr;
    // At most this many texts are prepared per connection; fixed statements stay well below.
    static constexpr size_t kMaxPrepared = 256;
    std::map<std::string, std::string, std::less<>> prepared_;  // SQL text -> statement name
    int nextName_ = 0;
    bool doomed_ = false;  // the server announced the end of the session
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    boost::asio::steady_timer deadlineTimer_;
    bool timedOut_ = false;  // a wait reached the deadline
};

}  // namespace db
