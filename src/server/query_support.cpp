// The read handlers' shared steps.
#include "server/query_support.h"

#include "server/database_error.h"
#include "server/params.h"

namespace server {

namespace {
// Takes a read handler from its query string to a result it can use. Both forms of queryOrAnswer
// end in resultOrAnswer, which either passes the result on or writes the error answer and gives
// nothing. An empty optional therefore means the request is already answered, and the caller must
// return without answering again.
constexpr int64_t kHourNanos = 3600LL * 1'000'000'000;
}

TimeWindow readWindow(const http::Context& c, base::Instant now) {
    return {parseTime(c.query("from"), now.plusNanos(-kHourNanos), now),
            parseTime(c.query("to"), now, now)};
}

std::string queryOr(const http::Context& c, std::string_view name, std::string_view def) {
    std::string v = c.query(name);
    return v.empty() ? std::string(def) : v;
}

namespace {

std::optional<db::Result> resultOrAnswer(http::Context& c, db::Result r) {
    if (!r.ok()) {
        answerDatabaseError(c, r);
        return std::nullopt;
    }
    // Moved, so the rows are handed over rather than copied.
    return std::optional<db::Result>(std::move(r));
}

}  // namespace

boost::asio::awaitable<std::optional<db::Result>> queryOrAnswer(http::Context& c, db::Database& db,
                                                                std::string_view sql,
                                                                std::vector<db::Param> params) {
    auto op = db.query(sql, std::move(params));
    co_return resultOrAnswer(c, co_await std::move(op));
}

boost::asio::awaitable<std::optional<db::Result>> queryOrAnswer(http::Context& c, db::Database& db,
                                                                AssembledStatement s) {
    // Without the flag the plain form does the work; `s` lives in this coroutine's frame, so its
    // text outlasts the inner await.
    if (!s.planWithValues) co_return co_await queryOrAnswer(c, db, s.sql, std::move(s.params));
    // One statement in a pipeline is one query; the statement carries how to plan it.
    std::vector<db::Statement> statement;
    statement.push_back({s.sql, std::move(s.params), true});
    auto op = db.pipeline(std::move(statement));
    std::vector<db::Result> results = co_await std::move(op);
    // One statement went in, so the first result is its result.
    co_return resultOrAnswer(c, std::move(results.front()));
}

std::vector<std::string> readTexts(const db::Result& r) {
    return readRows<std::string>(
        r, [](const db::Result& r, int row, std::string& out) { return r.row(row, out); });
}

}  // namespace server
