// Driving libpq without blocking: the connect handshake, pipelined statements,
// simple-protocol batches and COPY FROM STDIN, each waiting on the connection's socket
// through the reactor.
//
// The rules libpq's pipeline mode imposes, relied on below:
//  - Every command sent (a Parse from PQsendPrepare, a Bind/Execute from PQsendQueryPrepared)
//    yields its result(s) and then one NULL from PQgetResult; the NULL is what separates one
//    statement's results from the next statement's.
//  - Every PQpipelineSync yields one PGRES_PIPELINE_SYNC result, not followed by a NULL. The
//    statements between two Syncs form one implicit transaction that commits at the Sync.
//  - After an error, the remaining commands up to the next Sync come back as
//    PGRES_PIPELINE_ABORTED (each followed by its NULL) and were not run.
//  - An error raised by the commit itself (a deferred constraint) arrives after the last
//    statement's NULL, as an error result followed by a NULL, and then the Sync.
//  - PQgetResult blocks when libpq has not yet received a whole result, even on a
//    non-blocking connection: PQisBusy must say no first.
//  - Anything else (a result with no statement waiting for it, a missing NULL, a COPY
//    state, a FATAL from the server, a socket error) leaves the connection in an unknown
//    state: it is closed, and every statement whose Sync has not come back is reported
//    unreachable, since whether it was committed cannot be known.
//
// The rules of COPY FROM STDIN, relied on in copyIn:
//  - COPY is sent as a simple query (PQsendQuery), which pipeline mode does not allow. The
//    server either refuses it (an error, then NULL) or answers PGRES_COPY_IN, which is not
//    followed by a NULL: from then on libpq expects data, not PQgetResult.
//  - PQputCopyData queues one CopyData message; the pieces need not end at row boundaries.
//    In non-blocking mode it returns 0 when the data could not be queued (wait until the
//    socket is writable and try again). It grows its output buffer rather than wait for the
//    socket, and a grown buffer is kept for the connection's life; so the data goes in pieces
//    that fit the first 16 KiB with their 5-byte message header, each flushed before the
//    next, which keeps a large batch from piling up in memory and every pooled connection's
//    buffer at its first size. PQputCopyEnd likewise returns 0 when it must be called again.
//  - A row the server refuses ends the COPY at once: the server sends its error and drops
//    the data that still arrives, so sending on cannot deadlock. libpq keeps the error
//    unparsed until PQputCopyEnd; then the COPY's result (ok with "COPY n", or that error)
//    comes from PQgetResult, followed by a NULL.
//  - The COPY is one statement and, outside a transaction block, one transaction: all rows
//    or none. A connection that fails before the result arrives leaves the outcome unknown.
#include "db/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "db/cancel.h"
#include "db/copy_data.h"
#include "db/text.h"

namespace db {

namespace asio = boost::asio;

namespace {

const char* const kNotApplied = "not applied: the transaction was rolled back";

// COPY data goes to PQputCopyData in pieces of at most this size (see the rules of COPY).
constexpr size_t kCopyPiece = 16 * 1024 - 64;

// A statement's parameters as libpq takes them: C strings in text form, numbers and instants
// formatted into a buffer of their own.
class BoundValues {
  public:
    void bind(const std::vector<Param>& params) {
        values_.clear();
        lengths_.clear();
        formats_.clear();
        formatted_.clear();
        formattedAt_.clear();
        binary_ = false;
        for (const Param& p : params) {
            const ParamValue& v = p.value;
            const bool isText =
                v.type() == ParamValue::Type::kText || v.type() == ParamValue::Type::kJson;
            if (isText) {
                values_.push_back(v.bytes().c_str());
                lengths_.push_back(static_cast<int>(v.bytes().size()));
            } else if (v.isNull()) {
                values_.push_back(nullptr);
                lengths_.push_back(0);
            } else {
                // Pointed at once the buffer has stopped growing.
                formattedAt_.emplace_back(values_.size(), formatted_.size());
                const size_t start = formatted_.size();
                v.appendText(formatted_);
                lengths_.push_back(static_cast<int>(formatted_.size() - start));
                formatted_ += '\0';
                values_.push_back(nullptr);
            }
            // A text parameter is a C string to libpq, which would cut it at a NUL byte and
            // store the rest silently. Such a value goes in binary form with its length, so the
            // server's own input check refuses it like any invalid text.
            const bool hasNul = isText && v.bytes().find('\0') != std::string::npos;
            formats_.push_back(hasNul ? 1 : 0);
            binary_ = binary_ || hasNul;
        }
        for (auto [index, offset] : formattedAt_) values_[index] = formatted_.data() + offset;
    }

    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }
    // Lengths and formats only matter to libpq when some value is binary.
    const int* lengths() const { return binary_ ? lengths_.data() : nullptr; }
    const int* formats() const { return binary_ ? formats_.data() : nullptr; }

  private:
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
    std::string formatted_;
    std::vector<std::pair<size_t, size_t>> formattedAt_;  // value index, offset in formatted_
    bool binary_ = false;
};

bool endsSession(const char* severity) {
    return severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

}  // namespace

struct Connection::Exchange {
    enum class Kind { kPrepare, kExecute, kSync };
    struct Item {
        Kind kind;
        int index;         // the statement (prepare, execute) or the unit (sync)
        std::string name;  // the prepared statement's name (prepare, execute)
    };
    // The statements between two Syncs.
    struct Unit {
        int first = 0;
        int end = 0;
        bool committed = false;  // its Sync came back
        std::optional<Result> commitError;
    };

    bool simple = false;
    const std::vector<Statement>* statements = nullptr;
    const RowSink* rows = nullptr;  // single-row mode: where the rows go
    std::vector<Item> items;        // every command and Sync sent, in order
    size_t next = 0;                // the first item whose results are not all in
    bool gotResult = false;         // items[next] has had its result, its NULL is due
    int syncsSent = 0;
    int syncsReceived = 0;
    std::vector<Unit> units;
    std::vector<std::optional<Result>> results;  // per statement
    std::vector<bool> failedHere;                // per statement: it raised the error
    std::map<std::string, Result> failedPrepares;

    // Simple protocol.
    bool done = false;
    std::optional<Result> firstError;
    Result last;

    std::optional<Result> failure;  // the connection broke or surprised us

    bool finished() const { return simple ? done : next == items.size(); }
};

Connection::Connection(asio::io_context& reactor, const std::string& conninfo)
    : conninfo_(conninfo), socket_(reactor), deadlineTimer_(reactor) {}

Connection::~Connection() { close(); }

void Connection::close() {
    // libpq owns the descriptor and closes it in PQfinish; the reactor only lets go of it.
    if (socket_.is_open()) socket_.release();
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
    doomed_ = false;
}

void Connection::noticed(void* self, const PGresult* res) {
    // Notices are not ours to print (libpq's default writes them to standard error). A FATAL
    // that arrives while the connection is idle (its backend was terminated) comes this way.
    if (endsSession(PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED)))
        static_cast<Connection*>(self)->doomed_ = true;
}

std::string Connection::connectionError() const {
    std::string text = conn_ ? foldMessage(PQerrorMessage(conn_)) : std::string();
    return text.empty() ? "connection to the database lost" : text;
}

bool Connection::sessionEnded(const PGresult* res) const {
    return endsSession(PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED)) ||
           PQstatus(conn_) == CONNECTION_BAD;
}

void Connection::checkIdle() {
    if (!conn_) return;
    if (!doomed_ && PQstatus(conn_) == CONNECTION_OK) {
        pollfd p{PQsocket(conn_), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        // PQconsumeInput only reads; PQisBusy parses what was read, which hands an error
        // that arrived in between to the notice receiver.
        if (PQconsumeInput(conn_) && !PQisBusy(conn_) && PQstatus(conn_) == CONNECTION_OK &&
            !doomed_)
            return;
    }
    close();
}

void Connection::setDeadline(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    timedOut_ = false;
}

Result Connection::waitFailed(const char* message) {
    if (!timedOut_) return broken(message);
    // Closing alone would not stop a statement the server is busy with (waiting for a lock,
    // say): it would go on, and might commit, after the caller was told it failed.
    const bool connected = conn_ && PQstatus(conn_) == CONNECTION_OK;
    if (connected) cancelInBackground(conn_);
    return Result::failure(ErrorKind::kTimedOut,
                           connected
                               ? "the database did not answer in time (statement cancelled)"
                               : "the database did not answer the connection attempt in time");
}

asio::awaitable<bool> Connection::waitSocket(Wait what) {
    int fd = PQsocket(conn_);
    if (fd < 0) co_return false;
    if (std::chrono::steady_clock::now() >= deadline_) {
        timedOut_ = true;
        co_return false;
    }
    // Asio registers descriptors edge-triggered, and async_wait reports the next edge only:
    // readiness that is already there (bytes libpq left in the socket, room freed before we
    // asked) must be seen by a level-triggered poll first, or the wait could last forever.
    short events = what == Wait::kRead ? POLLIN : what == Wait::kWrite ? POLLOUT : POLLIN | POLLOUT;
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, 0) > 0) co_return true;

    if (!socket_.is_open()) socket_.assign(fd);
    using Descriptor = asio::posix::stream_descriptor;
    deadlineTimer_.expires_at(deadline_);
    if (what != Wait::kReadOrWrite) {
        auto [order, waitEc, timerEc] =
            co_await asio::experimental::make_parallel_group(
                socket_.async_wait(
                    what == Wait::kRead ? Descriptor::wait_read : Descriptor::wait_write,
                    asio::deferred),
                deadlineTimer_.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) {
            timedOut_ = !timerEc;
            co_return false;
        }
        co_return !waitEc;
    }
    auto [order, readEc, writeEc, timerEc] =
        co_await asio::experimental::make_parallel_group(
            socket_.async_wait(Descriptor::wait_read, asio::deferred),
            socket_.async_wait(Descriptor::wait_write, asio::deferred),
            deadlineTimer_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 2) {
        timedOut_ = !timerEc;
        co_return false;
    }
    co_return !(order[0] == 0 ? readEc : writeEc);
}

asio::awaitable<Result> Connection::open() {
    if (conn_) co_return Result{};
    conn_ = PQconnectStart(conninfo_.c_str());
    if (!conn_) co_return Result::failure(ErrorKind::kUnreachable, "out of memory");
    PQsetNoticeReceiver(conn_, &Connection::noticed, this);

    // Before the first PQconnectPoll, libpq is in the state of PGRES_POLLING_WRITING.
    PostgresPollingStatusType state =
        PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            Result failed = Result::failure(ErrorKind::kUnreachable, connectionError());
            close();
            co_return failed;
        }
        bool ready =
            co_await waitSocket(state == PGRES_POLLING_READING ? Wait::kRead : Wait::kWrite);
        // Between two polls libpq may close its socket and open another one (the next address
        // of a host name, a retry without SSL), possibly under the same number: the reactor
        // lets go of the descriptor before every poll and takes the current one for the next
        // wait.
        if (socket_.is_open()) socket_.release();
        if (!conn_) co_return Result::failure(ErrorKind::kUnreachable, "connection closed");
        if (!ready) {
            // Not connected yet: there is no statement to cancel.
            Result failed = waitFailed("connection attempt cancelled");
            close();
            co_return failed;
        }
        state = PQconnectPoll(conn_);
    }
    // Sending must not block either: with it, PQsend* only queue and PQflush sends.
    if (PQsetnonblocking(conn_, 1) != 0) {
        Result failed = Result::failure(ErrorKind::kUnreachable, connectionError());
        close();
        co_return failed;
    }
    co_return Result{};
}

Result Connection::broken(const std::string& message) {
    return Result::failure(ErrorKind::kUnreachable, message);
}

void Connection::take(Exchange& ex, PGresult* res) {
    if (ex.simple)
        takeSimple(ex, res);
    else
        takePipelined(ex, res);
}

void Connection::takeSimple(Exchange& ex, PGresult* res) {
    if (!res) {
        ex.done = true;
        return;
    }
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        PQclear(res);
        ex.failure = broken("COPY is not supported in a batch");
        return;
    }
    bool fatal = status == PGRES_FATAL_ERROR && sessionEnded(res);
    Result r = Result::fromPG(res);
    if (fatal) {
        ex.failure = Result::failure(ErrorKind::kUnreachable, r.error(), r.sqlstate());
    } else if (!r.ok()) {
        // The server skips the rest of the text after an error; its results still come.
        if (!ex.firstError) ex.firstError = std::move(r);
    } else {
        ex.last = std::move(r);
    }
}

void Connection::takePipelined(Exchange& ex, PGresult* res) {
    if (ex.next >= ex.items.size()) {
        if (res) PQclear(res);
        ex.failure = broken("protocol error: a result arrived for no statement");
        return;
    }
    Exchange::Item& item = ex.items[ex.next];
    if (!res) {
        // The NULL after a command's result (or after a commit error) closes that item.
        if (!ex.gotResult) {
            ex.failure = broken("protocol error: a statement ended without a result");
            return;
        }
        ex.gotResult = false;
        if (item.kind != Exchange::Kind::kSync) ++ex.next;
        return;
    }

    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_SINGLE_TUPLE && ex.rows && item.kind == Exchange::Kind::kExecute &&
        !ex.gotResult) {
        // One row of a statement in single-row mode; its end comes as an empty TUPLES_OK.
        (*ex.rows)(Result::fromPG(res));
        return;
    }
    if (status == PGRES_PIPELINE_SYNC) {
        PQclear(res);
        if (item.kind != Exchange::Kind::kSync || ex.gotResult) {
            ex.failure = broken("protocol error: a Sync arrived before its statements ended");
            return;
        }
        ex.units[item.index].committed = true;
        ++ex.syncsReceived;
        ++ex.next;
        return;
    }
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY &&
        status != PGRES_FATAL_ERROR && status != PGRES_PIPELINE_ABORTED) {
        ex.failure =
            broken(std::string("protocol error: unexpected result ") + PQresStatus(status));
        PQclear(res);
        return;
    }
    bool fatal = status == PGRES_FATAL_ERROR && sessionEnded(res);
    Result r = Result::fromPG(res);
    if (fatal) {
        ex.failure = Result::failure(ErrorKind::kUnreachable, r.error(), r.sqlstate());
        return;
    }
    if (ex.gotResult) {
        ex.failure = broken("protocol error: a statement had more than one result");
        return;
    }
    ex.gotResult = true;

    takeCommandResult(ex, std::move(r), status == PGRES_FATAL_ERROR);
}

// The result of a command (its Parse, its Execute) or a commit error at a Sync.
void Connection::takeCommandResult(Exchange& ex, Result r, bool failed) {
    const Exchange::Item& item = ex.items[ex.next];
    switch (item.kind) {
        case Exchange::Kind::kSync:
            if (r.ok()) {
                ex.failure = broken("protocol error: a result arrived for no statement");
                return;
            }
            ex.units[item.index].commitError = std::move(r);
            return;
        case Exchange::Kind::kPrepare:
            if (r.ok()) return;
            {
                // A statement that could not be prepared (or whose Parse was skipped after an
                // earlier error) does not exist on the server: prepare it again next time.
                auto it = prepared_.find((*ex.statements)[item.index].sql);
                if (it != prepared_.end() && it->second == item.name) prepared_.erase(it);
            }
            if (failed) {
                ex.results[item.index] = r;
                ex.failedHere[item.index] = true;
                ex.failedPrepares.emplace(item.name, std::move(r));
            }
            return;
        case Exchange::Kind::kExecute:
            // After a failed Parse its Execute comes back aborted: the Parse's error stands.
            if (ex.results[item.index]) return;
            if (failed) {
                // Later statements of the same text were sent under the name whose Parse
                // failed; the server only says that name does not exist. The Parse's error
                // is the one that means something.
                auto failed = ex.failedPrepares.find(item.name);
                if (r.sqlstate() == "26000" && failed != ex.failedPrepares.end())
                    r = failed->second;
                ex.failedHere[item.index] = true;
            }
            ex.results[item.index] = std::move(r);
            return;
    }
}

void Connection::readResults(Exchange& ex) {
    while (!ex.failure && !ex.finished() && !PQisBusy(conn_)) take(ex, PQgetResult(conn_));
}

asio::awaitable<void> Connection::drive(Exchange& ex) {
    bool flushed = false;
    for (;;) {
        if (!flushed) {
            // On a non-blocking connection the PQsend* calls only fill libpq's output buffer;
            // PQflush sends what the socket takes and returns 1 while some is left.
            int f = PQflush(conn_);
            if (f < 0) {
                ex.failure = broken(connectionError());
                co_return;
            }
            flushed = f == 0;
        }
        // Read whatever has arrived, also while sending is not finished: the server answers
        // the first statements while the last are still on their way, and if no one reads,
        // its send buffer and then ours fill up and both sides wait for each other forever.
        bool readOk = PQconsumeInput(conn_) != 0;
        // Results already received are taken even when the read failed: a server that ends
        // the session sends its FATAL error just before closing.
        readResults(ex);
        if (!ex.failure && !ex.finished() && !readOk) ex.failure = broken(connectionError());
        if (ex.failure || ex.finished()) co_return;
        // Until everything is sent, readable (PQconsumeInput) and writable (PQflush) are both
        // reasons to go on.
        bool ready = co_await waitSocket(flushed ? Wait::kRead : Wait::kReadOrWrite);
        if (!conn_ || !ready) {
            ex.failure = waitFailed("connection closed while waiting for the database");
            co_return;
        }
    }
}

// Queues every statement (Parse when not yet prepared, Bind/Execute) and the Syncs that end
// the units, recording each as an item whose results are then expected in that order.
void Connection::sendStatements(Exchange& ex, bool oneTransaction) {
    const std::vector<Statement>& stmts = *ex.statements;
    const int n = static_cast<int>(stmts.size());
    BoundValues bound;
    for (int i = 0; i < n && !ex.failure; ++i) {
        const Statement& st = stmts[i];
        bound.bind(st.params);
        auto it = prepared_.find(st.sql);
        // libpq sets single-row mode on the oldest command still queued, so a streamed
        // statement goes alone, unprepared, as one command.
        if (ex.rows || st.planWithValues ||
            (it == prepared_.end() && prepared_.size() >= kMaxPrepared)) {
            // Texts beyond the cache's bound (statements assembled per request) run as
            // the unnamed statement, so the cache cannot grow without limit; so do those to
            // be planned with their values, which the server plans anew on every run.
            if (!PQsendQueryParams(conn_, std::string(st.sql).c_str(), bound.count(), nullptr,
                                   bound.values(), bound.lengths(), bound.formats(), 0)) {
                ex.failure = broken(connectionError());
                break;
            }
            if (ex.rows && !PQsetSingleRowMode(conn_)) {
                ex.failure = broken("single-row mode could not be set");
                break;
            }
            ex.items.push_back({Exchange::Kind::kExecute, i, std::string()});
        } else {
            if (it == prepared_.end()) {
                // Cached before the answer so that later statements of this exchange with
                // the same text use it; dropped again if the Parse fails. No parameter
                // types are given: the server infers them from the statement.
                it =
                    prepared_.emplace(std::string(st.sql), "k" + std::to_string(++nextName_)).first;
                if (!PQsendPrepare(conn_, it->second.c_str(), it->first.c_str(), 0, nullptr)) {
                    ex.failure = broken(connectionError());
                    break;
                }
                ex.items.push_back({Exchange::Kind::kPrepare, i, it->second});
            }
            // Text results; parameters in text form except as noted above.
            if (!PQsendQueryPrepared(conn_, it->second.c_str(), bound.count(), bound.values(),
                                     bound.lengths(), bound.formats(), 0)) {
                ex.failure = broken(connectionError());
                break;
            }
            ex.items.push_back({Exchange::Kind::kExecute, i, it->second});
        }
        if (!oneTransaction || i + 1 == n) {
            if (!PQpipelineSync(conn_)) {
                ex.failure = broken(connectionError());
                break;
            }
            ex.items.push_back({Exchange::Kind::kSync, oneTransaction ? 0 : i, {}});
            ++ex.syncsSent;
        }
    }
}

// One result per statement from what the exchange received, unit by unit.
std::vector<Result> Connection::resultsOf(Exchange& ex) {
    std::vector<Result> out(ex.statements->size());
    for (const Exchange::Unit& unit : ex.units) {
        bool failed = false;
        for (int i = unit.first; i < unit.end; ++i)
            failed = failed || !ex.results[i] || !ex.results[i]->ok();
        for (int i = unit.first; i < unit.end; ++i) {
            if (!unit.committed) {
                // Committed or not, nobody can tell: the connection went away first.
                out[i] = ex.failure ? *ex.failure : broken("connection to the database lost");
            } else if (unit.commitError) {
                out[i] = *unit.commitError;
            } else if (!ex.results[i]) {
                out[i] = broken("protocol error: no result for a statement");
            } else if (failed && !ex.failedHere[i]) {
                // The statements of a failed unit before and after the failing one: rolled
                // back or never run.
                out[i] = Result::failure(ErrorKind::kRefused, kNotApplied);
            } else {
                out[i] = std::move(*ex.results[i]);
            }
        }
    }
    return out;
}

asio::awaitable<std::vector<Result>> Connection::run(
    std::shared_ptr<const std::vector<Statement>> statements, bool oneTransaction,
    const RowSink* rows) {
    const int n = static_cast<int>(statements->size());
    if (n == 0) co_return std::vector<Result>{};

    // The units are the statements between two Syncs: each one, or all of them.
    Exchange ex;
    ex.statements = statements.get();
    ex.rows = n == 1 ? rows : nullptr;
    ex.results.resize(n);
    ex.failedHere.resize(n);
    for (int i = 0; i < n; ++i) {
        if (oneTransaction && i > 0) {
            ex.units.back().end = i + 1;
        } else {
            ex.units.push_back(Exchange::Unit{i, i + 1, false, std::nullopt});
        }
    }

    if (!conn_) {
        ex.failure = broken("not connected");
    } else if (!PQenterPipelineMode(conn_)) {
        // Entering pipeline mode needs a connection with no command in progress.
        ex.failure = broken(connectionError());
    } else {
        sendStatements(ex, oneTransaction);
        if (!ex.failure) co_await drive(ex);
        if (!ex.failure && ex.syncsReceived != ex.syncsSent)
            ex.failure = broken("protocol error: Syncs sent and received differ");
    }

    std::vector<Result> out = resultsOf(ex);
    // A connection in an unknown state is not reused; otherwise it leaves pipeline mode so
    // that a simple-protocol batch can run on it next.
    if (ex.failure || !PQexitPipelineMode(conn_)) close();
    co_return out;
}

asio::awaitable<Result> Connection::runSimple(std::string sql) {
    if (!conn_) co_return broken("not connected");
    Exchange ex;
    ex.simple = true;
    // A multi-statement text is only allowed over the simple protocol, outside pipeline mode.
    if (!PQsendQuery(conn_, sql.c_str())) {
        ex.failure = broken(connectionError());
    } else {
        co_await drive(ex);
    }
    if (ex.failure) {
        close();
        co_return *ex.failure;
    }
    if (ex.firstError) co_return *ex.firstError;
    co_return ex.last;
}

asio::awaitable<Connection::Next> Connection::nextResult() {
    for (;;) {
        int f = PQflush(conn_);
        if (f < 0) co_return Next{nullptr, broken(connectionError())};
        bool readOk = PQconsumeInput(conn_) != 0;
        // A result already received is taken even when the read failed (a FATAL just before
        // the server closed); PQgetResult would block while PQisBusy says yes.
        if (!PQisBusy(conn_)) co_return Next{PQgetResult(conn_), std::nullopt};
        if (!readOk) co_return Next{nullptr, broken(connectionError())};
        bool ready = co_await waitSocket(f == 1 ? Wait::kReadOrWrite : Wait::kRead);
        if (!conn_ || !ready)
            co_return Next{nullptr, waitFailed("connection closed while waiting for the database")};
    }
}

asio::awaitable<std::optional<Result>> Connection::sendCopyPiece(std::string_view piece) {
    for (;;) {
        int put = PQputCopyData(conn_, piece.data(), static_cast<int>(piece.size()));
        if (put < 0) co_return broken(connectionError());
        if (put == 1) break;
        bool ready = co_await waitSocket(Wait::kWrite);
        if (!conn_ || !ready) co_return waitFailed("connection closed while sending rows");
    }
    for (;;) {
        int f = PQflush(conn_);
        if (f < 0) co_return broken(connectionError());
        if (f == 0) co_return std::nullopt;
        bool ready = co_await waitSocket(Wait::kWrite);
        if (!conn_ || !ready) co_return waitFailed("connection closed while sending rows");
    }
}

asio::awaitable<std::optional<Result>> Connection::sendCopyData(
    std::shared_ptr<const std::vector<Statement>> rows, CopyFormat format) {
    std::string pending;
    pending.reserve(2 * kCopyPiece);
    appendCopyStart(pending, format);
    for (size_t i = 0; i < rows->size(); ++i) {
        appendCopyRow(pending, (*rows)[i].params, format);
        const bool last = i + 1 == rows->size();
        if (last) appendCopyEnd(pending, format);
        // Whole pieces leave at once; the rest waits for the next row, all of it after the last.
        size_t at = 0;
        while (pending.size() - at >= kCopyPiece || (last && at < pending.size())) {
            const size_t n = std::min(kCopyPiece, pending.size() - at);
            if (auto failed = co_await sendCopyPiece(std::string_view(pending).substr(at, n))) {
                co_return failed;
            }
            at += n;
        }
        pending.erase(0, at);
    }
    for (;;) {
        int end = PQputCopyEnd(conn_, nullptr);
        if (end < 0) co_return broken(connectionError());
        if (end == 1) break;
        bool ready = co_await waitSocket(Wait::kWrite);
        if (!conn_ || !ready) co_return waitFailed("connection closed while sending rows");
    }
    // The rest of the flush happens while waiting for the result.
    co_return std::nullopt;
}

asio::awaitable<Result> Connection::copyIn(std::string copySql,
                                           std::shared_ptr<const std::vector<Statement>> rows,
                                           CopyFormat format) {
    if (!conn_) co_return broken("not connected");
    // Connections leave pipeline mode after every exchange; one that has not (or cannot)
    // is in no state to trust.
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(conn_)) {
        Result failed = broken(connectionError());
        close();
        co_return failed;
    }
    if (!PQsendQuery(conn_, copySql.c_str())) {
        Result failed = broken(connectionError());
        close();
        co_return failed;
    }

    std::optional<Result> outcome;  // the COPY's own result
    bool sent = false;
    for (;;) {
        Next next = co_await nextResult();
        if (next.failure) {
            close();
            co_return *next.failure;
        }
        if (!next.res) break;  // the command is over
        ExecStatusType status = PQresultStatus(next.res);
        if (status == PGRES_COPY_IN && !sent && !outcome) {
            PQclear(next.res);
            sent = true;
            std::optional<Result> failed = co_await sendCopyData(rows, format);
            if (failed) {
                close();
                co_return *failed;
            }
            continue;
        }
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            PQclear(next.res);
            close();
            co_return broken(std::string("protocol error: unexpected result ") +
                             PQresStatus(status));
        }
        bool fatal = status == PGRES_FATAL_ERROR && sessionEnded(next.res);
        Result r = Result::fromPG(next.res);
        if (fatal) {
            close();
            co_return Result::failure(ErrorKind::kUnreachable, r.error(), r.sqlstate());
        }
        if (!outcome || (outcome->ok() && !r.ok())) outcome = std::move(r);
    }
    if (!outcome) {
        close();
        co_return broken("protocol error: the COPY ended without a result");
    }
    if (!sent && outcome->ok())
        co_return Result::failure(ErrorKind::kRefused, "the statement is no COPY FROM STDIN");
    co_return *outcome;
}

}  // namespace db
