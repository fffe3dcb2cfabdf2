// A statement assembled from optional filters. Placeholders are numbered in the order the
// filters are appended, so the numbers stay consecutive whatever is left out, and every
// caller value goes into the parameter list, never into the text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/statement.h"

namespace server {

struct AssembledStatement {
    std::string sql;
    std::vector<db::Param> params;
    // The statement holds a filter whose best plan depends on its value (a rare pattern, one
    // trace id): it is planned with its values on every run rather than prepared, since the
    // generic plan a prepared statement settles on cannot see which index such a value wants.
    bool planWithValues = false;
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

    // The statement is to be planned with its values (AssembledStatement::planWithValues).
    void planWithValues() { planWithValues_ = true; }

    AssembledStatement done() && { return {std::move(sql_), std::move(params_), planWithValues_}; }

  private:
    std::string sql_;
    std::vector<db::Param> params_;
    bool planWithValues_ = false;
};

// A constant text of N characters (and a NUL), usable as a template argument, so that a
// statement made of shared parts is still one constant text.
template <size_t N>
struct ConstantText {
    char chars[N + 1] = {};

    constexpr ConstantText() = default;
    constexpr ConstantText(const char (&text)[N + 1]) { std::copy_n(text, N + 1, chars); }
    constexpr std::string_view view() const { return {chars, N}; }
};
template <size_t N>
ConstantText(const char (&)[N]) -> ConstantText<N - 1>;

// The texts one after the other, made at compile time.
template <size_t... N>
constexpr ConstantText<((N - 1) + ...)> joinTexts(const char (&... parts)[N]) {
    ConstantText<((N - 1) + ...)> out;
    size_t at = 0;
    ((std::copy_n(parts, N - 1, out.chars + at), at += N - 1), ...);
    return out;
}

}  // namespace server
