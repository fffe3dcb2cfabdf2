// The text forms of parameter values, in the forms PostgreSQL's input functions read back
// exactly.
#include <charconv>
#include <cmath>
#include <string>

#include "db/statement.h"

namespace db {

namespace {

template <class Number>
void appendNumber(std::string& out, Number n) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    if (ec == std::errc()) out.append(buf, end);
}

// 400 Gregorian years: the calendar repeats after them, weekdays and leap days included.
constexpr int64_t kGregorianCycleSeconds = 146097LL * 86400;

// An instant's RFC 3339 text in UTC for the years 1 and later (past 9999 with more digits).
// Before year 1, PostgreSQL reads ISO texts with " BC" and counts the years back from 1 BC
// (astronomical year 0): the instant is moved ahead by whole 400-year cycles into the years
// 1 to 400, printed, and given back its year counted that way.
void appendTimestamptz(std::string& out, const base::Instant& t) {
    if (t.unixSeconds >= base::kZeroInstantUnixSeconds) {
        base::appendRFC3339(out, t);
        return;
    }
    const int64_t cycles =
        (base::kZeroInstantUnixSeconds - t.unixSeconds + kGregorianCycleSeconds - 1) /
        kGregorianCycleSeconds;
    const base::Instant shifted{t.unixSeconds + cycles * kGregorianCycleSeconds, t.nanos, 0};
    std::string text = base::formatRFC3339(shifted);
    const size_t yearEnd = text.find('-');
    const int64_t shiftedYear = std::stoll(text.substr(0, yearEnd));
    // Astronomical year y is year 1 - y BC.
    const int64_t yearBC = 1 - (shiftedYear - cycles * 400);
    const std::string digits = std::to_string(yearBC);
    if (digits.size() < 4) out.append(4 - digits.size(), '0');
    out += digits;
    out.append(text, yearEnd);
    out += " BC";
}

}  // namespace

void ParamValue::appendText(std::string& out) const {
    switch (type_) {
        case Type::kNull:
            return;
        case Type::kText:
        case Type::kJson:
            out += bytes_;
            return;
        case Type::kFloat64: {
            double d = float64();
            if (std::isnan(d)) {
                out += "NaN";
            } else if (std::isinf(d)) {
                out += d > 0 ? "Infinity" : "-Infinity";
            } else {
                appendNumber(out, d);  // the shortest text that reads back to the same double
            }
            return;
        }
        case Type::kInt64:
            appendNumber(out, scalar_);
            return;
        case Type::kTimestamptz:
            // Written in UTC: a timestamptz keeps only the instant, and an offset with seconds
            // (local mean time, as PostgreSQL prints for old dates) has no RFC 3339 form.
            appendTimestamptz(out, instant());
            return;
    }
}

std::optional<std::string> ParamValue::text() const {
    if (isNull()) return std::nullopt;
    if (type_ == Type::kText || type_ == Type::kJson) return bytes_;
    std::string out;
    appendText(out);
    return out;
}

}  // namespace db
