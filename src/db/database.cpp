// The database handle: finds the pool of the reactor a call runs on and runs the call on one
// of its connections. The list of pools is the only state shared between reactors.
//
// A call made from an io_context that was never attached attaches it on the spot; a call
// from any other kind of executor (a thread pool, a strand) fails with kUnreachable.
// close() may be called from any thread: a stopped reactor's pool is closed at once, a
// running reactor's pool on that reactor. The handle must be destroyed before the
// io_contexts it was attached to.
//
// A handle on a standby takes its connections from the standby's pools, and from the
// primary's handle when the standby cannot be reached; its outage state is shared by all
// reactors (atomics), so that an outage is reported once whichever reactor meets it.
#include "db/database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "db/pool.h"
#include "db/text.h"

namespace db {

namespace asio = boost::asio;

namespace {

enum class Mode { kEach, kTransaction };

std::vector<Result> every(size_t n, const Result& r) { return std::vector<Result>(n, r); }

Result closedResult() {
    return Result::failure(ErrorKind::kUnreachable, "the database handle is closed");
}

}  // namespace

struct Database::Impl {
    std::string conninfo;
    // Why libpq cannot parse `conninfo`; empty when it can.
    std::string unusable;
    PoolOptions options;
    std::atomic<bool> closed{false};
    std::shared_mutex mutex;
    std::vector<std::pair<asio::execution_context*, std::shared_ptr<Pool>>> pools;

    std::shared_ptr<Pool> attach(asio::io_context& reactor) {
        std::unique_lock lock(mutex);
        for (auto& [context, pool] : pools)
            if (context == &reactor) return pool;
        auto pool = std::make_shared<Pool>(reactor, conninfo, options.connectionsPerReactor);
        pools.emplace_back(&reactor, pool);
        return pool;
    }

    std::shared_ptr<Pool> poolFor(const asio::any_io_executor& executor) {
        asio::execution_context* context = &asio::query(executor, asio::execution::context);
        {
            std::shared_lock lock(mutex);
            for (auto& [c, pool] : pools)
                if (c == context) return pool;
        }
        if (auto* ex = executor.target<asio::io_context::executor_type>())
            return attach(ex->context());
        return nullptr;
    }

    struct Leased {
        Lease lease;              // empty when there is no connection
        Result failure;           // why there is none
        bool openFailed = false;  // the server could not be reached (not: closed, no reactor)
    };

    // The outage state of a standby, for reads that may go to the primary instead.
    struct Standby {
        Impl* primary = nullptr;
        StandbyOptions options;
        std::atomic<bool> out{false};      // an outage was reported and has not ended
        std::atomic<bool> probing{false};  // a call tries the standby during the outage
        std::atomic<std::chrono::steady_clock::rep> nextProbe{0};

        static std::chrono::steady_clock::rep now() {
            return std::chrono::steady_clock::now().time_since_epoch().count();
        }
        void postponeProbe() {
            nextProbe = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    options.retryInterval)
                                    .count();
        }
        // During an outage: whether this call is the one that tries the standby.
        bool claimProbe() {
            if (now() < nextProbe) return false;
            bool idle = false;
            return probing.compare_exchange_strong(idle, true);
        }
        void unreachable(const Result& failure, bool probe) {
            postponeProbe();
            if (probe) probing = false;
            if (!out.exchange(true) && options.lost) options.lost(failure);
        }
        void reached() {
            probing = false;
            if (out.exchange(false) && options.back) options.back();
        }
    };
    std::unique_ptr<Standby> standby;  // set on a handle on a standby

    std::chrono::steady_clock::time_point deadline() const {
        return std::chrono::steady_clock::now() + options.operationTimeout;
    }

    // A connection of the caller's reactor, checked and opened, whose waits end at `deadline`;
    // on a standby's handle one of the primary's when the standby cannot be reached.
    asio::awaitable<Leased> connection(std::chrono::steady_clock::time_point deadline) {
        if (!standby) co_return co_await ownConnection(deadline);
        Standby& s = *standby;
        const bool probe = s.out && s.claimProbe();
        if (s.out && !probe) co_return co_await s.primary->connection(s.primary->deadline());
        Leased c = co_await ownConnection(deadline);
        if (c.lease) {
            if (probe) s.reached();
            co_return c;
        }
        if (!c.openFailed || closed) {
            if (probe) s.probing = false;
            co_return c;
        }
        s.unreachable(c.failure, probe);
        co_return co_await s.primary->connection(s.primary->deadline());
    }

    asio::awaitable<Leased> ownConnection(std::chrono::steady_clock::time_point deadline) {
        Leased out;
        if (closed) {
            out.failure = closedResult();
            co_return out;
        }
        if (!unusable.empty()) {
            out.failure = Result::failure(ErrorKind::kUnreachable, unusable);
            out.openFailed = true;
            co_return out;
        }
        asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto pool = poolFor(executor);
        if (!pool) {
            out.failure = Result::failure(ErrorKind::kUnreachable,
                                          "database called from an executor that is not a reactor");
            co_return out;
        }
        out.lease = co_await pool->acquire(deadline);
        if (!out.lease) {
            out.failure = pool->closed()
                              ? closedResult()
                              : Result::failure(ErrorKind::kTimedOut,
                                                "no database connection became free in time");
            co_return out;
        }
        out.lease->setDeadline(deadline);
        out.lease->checkIdle();
        out.failure = co_await out.lease->open();
        if (!out.failure.ok()) {
            out.lease = Lease{};
            out.openFailed = true;
        }
        co_return out;
    }

    asio::awaitable<std::vector<Result>> run(
        std::shared_ptr<const std::vector<Statement>> statements, Mode mode,
        const RowSink* rows = nullptr) {
        if (statements->empty()) co_return std::vector<Result>{};
        Leased c = co_await connection(deadline());
        if (!c.lease) co_return every(statements->size(), c.failure);

        co_return co_await c.lease->run(statements, mode == Mode::kTransaction, rows);
    }

    asio::awaitable<std::vector<Result>> copy(std::string copySql,
                                              std::shared_ptr<const std::vector<Statement>> rows,
                                              CopyFormat wanted) {
        if (rows->empty()) co_return std::vector<Result>{};
        Leased c = co_await connection(deadline());
        if (!c.lease) co_return every(rows->size(), c.failure);
        if (std::optional<CopyFormat> format = copyFormatFor(*rows, wanted)) {
            Result copied =
                co_await c.lease->copyIn(copyStatement(copySql, *format), rows, *format);
            if (copied.ok()) co_return every(rows->size(), Result{});
            // Rows one by one would meet the same outage or the same refusal.
            if (copied.unreachable() || copied.refusedForNow())
                co_return every(rows->size(), copied);
        }
        // The COPY was refused as a whole (or could not carry the batch): row by row, one
        // commit each, so that every row the database accepts is stored.
        co_return co_await c.lease->run(rows, false);
    }
};

std::unique_ptr<Database> Database::create(std::string conninfo, PoolOptions options,
                                           std::string& error) {
    auto impl = std::make_unique<Impl>();
    // Parsing the text is all libpq can check without contacting the server. A text it cannot
    // parse makes every call fail the way an unavailable server does.
    char* message = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &message);
    if (parsed) {
        PQconninfoFree(parsed);
    } else if (message) {
        impl->unusable = foldMessage(message);
        PQfreemem(message);
    } else {
        error = "out of memory";
        return nullptr;
    }
    // Timestamps are read in PostgreSQL's ISO output form, which libpq asks for at connect
    // time when PGDATESTYLE says so; a style the environment sets on purpose is kept.
    ::setenv("PGDATESTYLE", "ISO", 0);

    impl->conninfo = std::move(conninfo);
    impl->options = options;
    return std::unique_ptr<Database>(new Database(std::move(impl)));
}

std::unique_ptr<Database> Database::createStandby(std::string conninfo, PoolOptions options,
                                                  Database& primary, StandbyOptions standby,
                                                  std::string& error) {
    std::unique_ptr<Database> db = create(std::move(conninfo), options, error);
    if (!db) return nullptr;
    db->impl_->standby = std::make_unique<Impl::Standby>();
    db->impl_->standby->primary = primary.impl_.get();
    db->impl_->standby->options = std::move(standby);
    return db;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database() { close(); }

void Database::attach(asio::io_context& reactor) { impl_->attach(reactor); }

void Database::close() {
    impl_->closed = true;
    std::shared_lock lock(impl_->mutex);
    for (auto& [context, pool] : impl_->pools) {
        if (pool->reactor().stopped()) {
            pool->close();
        } else {
            asio::post(pool->reactor(), [pool = pool] { pool->close(); });
        }
    }
}

asio::awaitable<Result> Database::ping() {
    // Any statement proves that the server answers; this one is prepared once and then costs
    // one round trip.
    auto results = co_await impl_->run(
        std::make_shared<const std::vector<Statement>>(1, Statement{"SELECT 1", {}}), Mode::kEach);
    co_return std::move(results.front());
}

asio::awaitable<Result> Database::queryRows(std::string_view sql, std::vector<Param> params,
                                            RowSink rows) {
    auto statements = std::make_shared<std::vector<Statement>>();
    statements->push_back(Statement{sql, std::move(params)});
    auto results = co_await impl_->run(std::move(statements), Mode::kEach, &rows);
    co_return std::move(results.front());
}

asio::awaitable<Result> Database::query(std::string_view sql, std::vector<Param> params) {
    auto statements = std::make_shared<std::vector<Statement>>();
    statements->push_back(Statement{sql, std::move(params)});
    auto results = co_await impl_->run(std::move(statements), Mode::kEach);
    co_return std::move(results.front());
}

asio::awaitable<Result> Database::batch(std::string_view sql) {
    Impl::Leased c = co_await impl_->connection(impl_->deadline());
    if (!c.lease) co_return c.failure;
    co_return co_await c.lease->runSimple(std::string(sql));
}

asio::awaitable<std::vector<Result>> Database::pipeline(std::vector<Statement> statements) {
    return impl_->run(std::make_shared<const std::vector<Statement>>(std::move(statements)),
                      Mode::kEach);
}

asio::awaitable<std::vector<Result>> Database::transaction(std::vector<Statement> statements) {
    return impl_->run(std::make_shared<const std::vector<Statement>>(std::move(statements)),
                      Mode::kTransaction);
}

asio::awaitable<std::vector<Result>> Database::copyRows(CopyBatch batch) {
    return impl_->copy(std::string(batch.copySql),
                       std::make_shared<const std::vector<Statement>>(std::move(batch.rows)),
                       batch.format);
}

}  // namespace db
