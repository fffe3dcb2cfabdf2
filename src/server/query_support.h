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
#include "db/database.h"
#include "http/context.h"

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

// The first column of every readable row, as text.
std::vector<std::string> readTexts(const db::Result& r);

// A record read from a row's columns in order, as Result::row does.
template <class T, class... Field>
auto columns(Field T::*... fields) {
    return [=](const db::Result& r, int row, T& record) { return r.row(row, (record.*fields)...); };
}

}  // namespace server
