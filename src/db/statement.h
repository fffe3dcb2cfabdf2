// Bound parameters and the statements they go with. A parameter keeps its value with its
// type: numbers and instants stay binary and become text only where their text form is sent
// (bound parameters, COPY's text format), so that COPY's binary format carries them as they
// are and the server parses nothing for them.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"

namespace db {

class ParamValue {
  public:
    enum class Type : uint8_t { kNull, kText, kJson, kFloat64, kInt64, kTimestamptz };

    ParamValue() = default;  // NULL

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::kNull; }
    // The value of each type; the others' are meaningless.
    const std::string& bytes() const { return bytes_; }  // kText, kJson: the text as it is
    double float64() const { return std::bit_cast<double>(scalar_); }
    int64_t int64() const { return scalar_; }
    base::Instant instant() const { return base::Instant{scalar_, nanos_, 0}; }  // in UTC

    // The text the server's input function for the type reads back as exactly this value;
    // NULL appends nothing.
    void appendText(std::string& out) const;
    // That text, nothing for NULL; the conversion gives the same.
    std::optional<std::string> text() const;
    operator std::optional<std::string>() const { return text(); }

  private:
    friend struct Param;
    ParamValue(Type type, std::string bytes) : bytes_(std::move(bytes)), type_(type) {}
    ParamValue(Type type, int64_t scalar, int32_t nanos = 0)
        : scalar_(scalar), nanos_(nanos), type_(type) {}

    std::string bytes_;
    int64_t scalar_ = 0;  // the integer, the double's bits or the instant's Unix seconds
    int32_t nanos_ = 0;   // the instant's nanoseconds
    Type type_ = Type::kNull;
};

// A bound parameter. Bound to a statement it is sent in text form with its type left to the
// server to infer from the statement (so "id = $1" with a non-UUID text is refused by the
// server, as a typed comparison should be).
struct Param {
    ParamValue value;

    static Param null() { return Param{}; }
    static Param text(std::string_view s) {
        return Param{ParamValue(ParamValue::Type::kText, std::string(s))};
    }
    static Param float64(double d) {
        return Param{ParamValue(ParamValue::Type::kFloat64, std::bit_cast<int64_t>(d))};
    }
    static Param int64(int64_t i) { return Param{ParamValue(ParamValue::Type::kInt64, i)}; }
    // Only the instant is kept: its offset is no part of a timestamptz.
    static Param timestamptz(const base::Instant& t) {
        return Param{ParamValue(ParamValue::Type::kTimestamptz, t.unixSeconds, t.nanos)};
    }
    static Param jsonText(std::string json) {
        return Param{ParamValue(ParamValue::Type::kJson, std::move(json))};
    }
};

struct Statement {
    std::string_view sql;  // a constant text; its lifetime covers the call
    std::vector<Param> params;
    // Planned for these parameters' values on every run (sent as the unnamed statement), not
    // prepared once per connection: a prepared statement may settle on a generic plan, which
    // cannot see that a value is rare enough for an index to answer it.
    bool planWithValues = false;
};

}  // namespace db
