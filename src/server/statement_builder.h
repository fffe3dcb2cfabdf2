// A statement assembled from optional filters. Placeholders are numbered in the order the
// filters are appended, so the numbers stay consecutive whatever is left out, and every
// caller value goes into the parameter list, never into the text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/statement.h"

namespace server {

struct AssembledStatement {
    std::string sql;
    std::vector<db::Param> params;
};

class StatementBuilder {
  public:
    StatementBuilder(std::string_view base, std::vector<db::Param> params)
        : sql_(base), params_(std::move(params)) {}

    // Appends `fragment` followed by the next placeholder, bound to `p`.
    void bind(std::string_view fragment, db::Param p) {
        sql_ += fragment;
        sql_ += placeholder(std::move(p));
    }

    // Binds `p` and gives its placeholder ("$3"), for fragments that use it inside.
    std::string placeholder(db::Param p) {
        params_.push_back(std::move(p));
        return "$" + std::to_string(params_.size());
    }

    // Appends text that holds no caller value.
    void append(std::string_view text) { sql_ += text; }

    AssembledStatement done() && { return {std::move(sql_), std::move(params_)}; }

  private:
    std::string sql_;
    std::vector<db::Param> params_;
};

}  // namespace server
