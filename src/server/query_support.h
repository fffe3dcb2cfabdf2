// What every read handler does the same way: the time window it reads from the query
// string, running its statement (a failure is answered there), and reading the rows into
// records.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "base/spill_buffer.h"
#include "db/database.h"
#include "http/context.h"
#include "json/value.h"
#include "json/writer.h"
#include "server/database_error.h"
#include "server/statement_builder.h"

namespace server {

struct TimeWindow {
    base::Instant from;
    base::Instant to;
};

// `from` and `to` of the query string; either one missing or unreadable: the last hour
// before `now`, and `now`.
TimeWindow readWindow(const http::Context& c, base::Instant now);

// The query parameter, or `def` when it is missing or empty.
std::string queryOr(const http::Context& c, std::string_view name, std::string_view def);

// Runs the statement; when it fails, answers the database error and gives nothing, so a
// handler only goes on with rows.
boost::asio::awaitable<std::optional<db::Result>> queryOrAnswer(http::Context& c, db::Database& db,
                                                                std::string_view sql,
                                                                std::vector<db::Param> params = {});
// The same for an assembled statement, planned with its values on this run rather than
// prepared when it says so (AssembledStatement::planWithValues).
boost::asio::awaitable<std::optional<db::Result>> queryOrAnswer(http::Context& c, db::Database& db,
                                                                AssembledStatement s);

// One record per row that `read(result, row, record)` could read; unreadable rows are left
// out.
template <class T, class Read>
std::vector<T> readRows(const db::Result& r, Read read) {
    std::vector<T> out;
    out.reserve(static_cast<size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        T record;
        if (read(r, i, record)) out.push_back(std::move(record));
    }
    return out;
}

// Answers above this many rows are streamed (answerRowsStreamed) rather than held.
inline constexpr int64_t kRowsHeldInMemory = 10000;

// Answers {"count": N, "<key>": [records]} (null for no records, as json::list writes an
// empty list) from a statement whose rows are encoded one at a time as they arrive and kept
// in a spill buffer, so that the memory taken does not grow with the answer. `read(result,
// row, record)` as for readRows; unreadable rows are left out.
template <class T, class Read>
boost::asio::awaitable<void> answerRowsStreamed(http::Context& c, db::Database& db,
                                                std::string_view sql, std::vector<db::Param> params,
                                                std::string_view key, Read read) {
    base::SpillBuffer records;
    int64_t count = 0;
    std::string encoded;
    auto run = db.queryRows(sql, std::move(params), [&](const db::Result& row) {
        T record;
        if (!read(row, 0, record)) return;
        encoded.assign(count == 0 ? "[" : ",");
        json::appendRecord(encoded, record);
        if (records.append(encoded)) ++count;
    });
    const db::Result done = co_await std::move(run);
    if (!done.ok()) co_return answerDatabaseError(c, done);
    if (records.failed()) {
        c.json(500, json::object({{"error", "no room for a temporary file to hold the answer"}}));
        co_return;
    }
    std::string head = "{\"count\":";
    json::appendInt(head, count);
    head += ',';
    json::appendString(head, key);
    head += ':';
    if (count == 0) {
        c.jsonText(200, head + "null}");
        co_return;
    }
    c.jsonSpilled(200, std::move(head), std::move(records), "]}");
}

// Answers {"count": N, "<key>": [records]} from the statement's rows: streamed when the
// caller's `limit` allows more than kRowsHeldInMemory rows, else read in one result.
template <class T, class Read>
boost::asio::awaitable<void> answerRows(http::Context& c, db::Database& db, AssembledStatement s,
                                        std::string_view key, int64_t limit, Read read) {
    if (limit > kRowsHeldInMemory) {
        co_return co_await answerRowsStreamed<T>(c, db, s.sql, std::move(s.params), key, read);
    }
    auto run = queryOrAnswer(c, db, std::move(s));
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    const std::vector<T> records = readRows<T>(*r, read);
    c.json(200, json::object({{"count", records.size()}, {std::string(key), json::list(records)}}));
}

// The first column of every readable row, as text.
std::vector<std::string> readTexts(const db::Result& r);

// A record read from a row's columns in order, as Result::row does.
template <class T, class... Field>
auto columns(Field T::*... fields) {
    return [=](const db::Result& r, int row, T& record) { return r.row(row, (record.*fields)...); };
}

}  // namespace server
