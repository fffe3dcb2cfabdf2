// Reading a statement's outcome: the server's error text with its SQLSTATE, and the typed
// readers over PostgreSQL's text output format (ISO DateStyle for timestamps).
#include "db/result.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>

#include "db/text.h"

namespace db {

namespace {

// Shared by the two cases where a command never ran on its own account, a null result and an
// aborted pipeline. Both leave the SQLSTATE empty, so refusedForNow is false for them.
const char* const kNotApplied = "not applied: the transaction was rolled back";

// Builds "ERROR: message (SQLSTATE 23505)" from the fields the server sent. `sqlstate` is written
// only when the code field is present; otherwise it keeps what the caller had in it.
std::string errorText(const PGresult* res, std::string& sqlstate) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (!primary) {
        // Errors made up by libpq itself (a lost connection, out of memory) carry no fields.
        std::string text = foldMessage(PQresultErrorMessage(res));
        // A status that is unexpected but no error has an empty message, so its status name is
        // reported instead.
        return text.empty() ? std::string("unexpected result: ") + PQresStatus(PQresultStatus(res))
                            : text;
    }
    std::string text;
    if (severity) text.append(severity).append(": ");
    text.append(primary);
    if (code) {
        sqlstate = code;
        text.append(" (SQLSTATE ").append(code).append(")");
    }
    return text;
}

// An empty text is not a number, so the loop falling through is not enough for true.
bool isDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// The caller must have checked the digits, and there may be at most nine of them: 999999999 still
// fits an int, ten digits might not.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, so that a leap day is the last day of its year: January 2026
    // belongs to 2025.
    y -= m <= 2;
    // Rounds down for negative years as well: January of year 0 becomes y = -1, which gives era -1
    // and year 399 of that era, not era 0 and a negative year.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: 1 January has month index 10, and (153 * 10 + 2) / 5 is 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves day 0 from 0000-03-01 to 1970-01-01. For that date era is 4 and doe
    // 135080, and 4 * 146097 + 135080 is 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

// `m` must be 1 to 12, as it indexes the table. Year 0 counts as a leap year.
int daysInMonth(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
    return kDays[m - 1];
}

}  // namespace

Result Result::fromPG(PGresult* res) {
    Result r;
    if (!res) return failure(ErrorKind::kRefused, kNotApplied);
    // Copies of a Result share the one PGresult, which is cleared when the last copy goes.
    r.res_ = std::shared_ptr<PGresult>(res, PQclear);
    switch (PQresultStatus(res)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            break;
        case PGRES_PIPELINE_ABORTED:
            r.kind_ = ErrorKind::kRefused;
            r.error_ = kNotApplied;
            break;
        default:
            r.kind_ = ErrorKind::kRefused;
            r.error_ = errorText(res, r.sqlstate_);
            break;
    }
    return r;
}

// An empty SQLSTATE matches no prefix. "57P" is matched rather than "57" so that 57014, a
// cancelled query, does not count.
bool Result::refusedForNow() const {
    if (kind_ != ErrorKind::kRefused) return false;
    std::string_view code = sqlstate_;
    return code.starts_with("53") || code.starts_with("57P") || code.starts_with("08");
}

Result Result::failure(ErrorKind kind, std::string message, std::string sqlstate) {
    Result r;
    r.kind_ = kind;
    r.error_ = std::move(message);
    r.sqlstate_ = std::move(sqlstate);
    return r;
}

int Result::rows() const { return res_ ? PQntuples(res_.get()) : 0; }

int Result::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

// Commands without a row count have an empty tag, which from_chars rejects, giving 0.
int64_t Result::affectedRows() const {
    if (!res_) return 0;
    std::string_view tag = PQcmdTuples(res_.get());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), n);
    return ec == std::errc() && end == tag.data() + tag.size() ? n : 0;
}

// An index out of range reads as NULL. The readers below rely on this for their bounds check
// before they touch libpq.
bool Result::isNull(int row, int col) const {
    if (!res_ || row < 0 || col < 0 || row >= rows() || col >= columns()) return true;
    return PQgetisnull(res_.get(), row, col) != 0;
}

// The view points into the PGresult and is valid only while some copy of this Result holds it.
std::string_view Result::text(int row, int col) const {
    if (isNull(row, col)) return {};
    return std::string_view(PQgetvalue(res_.get(), row, col),
                            static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}

bool Result::get(int row, int col, std::string& out) const {
    if (isNull(row, col)) return false;
    out = text(row, col);
    return true;
}

bool Result::get(int row, int col, double& out) const {
    if (isNull(row, col)) return false;
    // from_chars accepts PostgreSQL's "NaN", "Infinity" and "-Infinity" and, unlike strtod,
    // does not depend on the locale.
    std::string_view s = text(row, col);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed, and `out` is left as it was on failure.
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    out = v;
    return true;
}

bool Result::get(int row, int col, int64_t& out) const {
    if (isNull(row, col)) return false;
    std::string_view s = text(row, col);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Refuses "1.5", where parsing stops at the dot, as well as values beyond 64 bits.
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    out = v;
    return true;
}

bool Result::get(int row, int col, bool& out) const {
    if (isNull(row, col)) return false;
    std::string_view s = text(row, col);
    if (s == "t") {
        out = true;
    } else if (s == "f") {
        out = false;
    } else {
        return false;
    }
    return true;
}

bool Result::get(int row, int col, base::Instant& out) const {
    if (isNull(row, col)) return false;
    auto t = parsePgTimestamp(text(row, col));
    if (!t) return false;
    out = *t;
    return true;
}

bool Result::get(int row, int col, std::optional<std::string>& out) const {
    // Unlike in the plain readers, NULL is a success here and clears any earlier value.
    if (isNull(row, col)) {
        out.reset();
        return true;
    }
    out = std::string(text(row, col));
    return true;
}

bool Result::get(int row, int col, std::optional<base::Instant>& out) const {
    if (isNull(row, col)) {
        out.reset();
        return true;
    }
    auto t = parsePgTimestamp(text(row, col));
    if (!t) return false;
    out = *t;
    return true;
}

std::optional<base::Instant> parsePgTimestamp(std::string_view s) {
    // A session zone west of UTC prints the first instants of year 1 in year 1 BC, which is
    // the astronomical year 0.
    bool bc = s.size() > 3 && s.substr(s.size() - 3) == " BC";
    if (bc) s.remove_suffix(3);
    // Likewise a zone east of UTC prints the last hours of 9999 in the year 10000.
    bool year10000 = s.substr(0, 6) == "10000-";
    // Dropping the leading 1 turns "10000-01-01" into "0000-01-01", so the fixed positions below
    // hold for it too; the year is set back to 10000 further down.
    if (year10000) s.remove_prefix(1);
    // "YYYY-MM-DD HH:MM:SS" is 19 characters; the zone needs at least "+HH".
    if (s.size() < 22 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    std::string_view fields[] = {s.substr(0, 4),  s.substr(5, 2),  s.substr(8, 2),
                                 s.substr(11, 2), s.substr(14, 2), s.substr(17, 2)};
    for (auto f : fields)
        if (!isDigits(f)) return std::nullopt;
    int year = number(fields[0]), month = number(fields[1]), day = number(fields[2]);
    if (bc) {
        // Only the last day of 1 BC can hold an instant of year 1 in some zone.
        if (year != 1 || month != 12 || day != 31) return std::nullopt;
        year = 0;
    } else if (year10000) {
        if (month != 1 || day != 1) return std::nullopt;
        year = 10000;
    }
    int hour = number(fields[3]), minute = number(fields[4]), second = number(fields[5]);
    // The month is checked before daysInMonth is called, since the short circuit keeps a bad month
    // from indexing its table.
    if ((year < 1 && !bc) || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    // The text has at least 22 characters here, so position 19, just after the seconds, can be
    // read.
    size_t i = 19;
    int32_t nanos = 0;
    if (s[i] == '.') {
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        size_t digits = i - start;
        if (digits == 0 || digits > 9) return std::nullopt;
        nanos = number(s.substr(start, digits));
        // Scales the fraction to nanoseconds: ".123456" gives 123456, then three more steps make
        // it 123456000.
        for (size_t k = digits; k < 9; ++k) nanos *= 10;
    }

    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
    int sign = s[i] == '-' ? -1 : 1;
    std::string_view zone = s.substr(i + 1);
    // The zone is "HH", "HH:MM" or "HH:MM:SS" (local mean time offsets have seconds).
    if (zone.size() != 2 && zone.size() != 5 && zone.size() != 8) return std::nullopt;
    int parts[3] = {0, 0, 0};
    // Each part starts at a multiple of 3 with its colon just before it: "05:30" is read at 0 and
    // 3, with the colon at 2.
    for (size_t k = 0; k * 3 < zone.size(); ++k) {
        if (k > 0 && zone[k * 3 - 1] != ':') return std::nullopt;
        auto part = zone.substr(k * 3, 2);
        if (!isDigits(part)) return std::nullopt;
        parts[k] = number(part);
    }
    if (parts[1] > 59 || parts[2] > 59) return std::nullopt;
    // The sign covers all the parts: "-03:30" is -(10800 + 1800) = -12600 seconds.
    int32_t offset = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);

    base::Instant t;
    int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The printed time is local to the offset, so the offset is taken off to get UTC: 15:04:05+01
    // is 14:04:05 UTC.
    t.unixSeconds = local - offset;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

}  // namespace db
