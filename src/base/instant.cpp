// Instants: current time and local offsets, RFC 3339 texts and duration texts. Calendar
// arithmetic is done on day counts so that every year from 0001 to 9999 works the same way,
// independent of the width or range of the C library's time types.
#include "base/instant.h"

#include <time.h>

#include <limits>

namespace base {

namespace {

// Converts between second-and-nanosecond instants, calendar dates and text. An Instant counts
// seconds since 1970 in UTC plus nanoseconds, and its offset only affects how it is written, so
// toLocal and toUTC leave the moment unchanged. Formatting adds the offset and splits the result
// into days and seconds of the day; parsing goes the other way and subtracts it. Arithmetic runs
// through normalized, which keeps the nanoseconds within one second, and saturates instead of
// wrapping. Durations are signed nanosecond counts with their own parser and formatter.
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds towards minus infinity where C++ division rounds towards zero, so that moments before
// 1970 fall on the right day: -1 / 86400 is 0, but floorDiv gives -1. The divisor must not be
// zero.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Counts years from March, so a leap day comes last and cannot shift the months before it.
    // 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
    // 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    int month;
    int day;
};

// The inverse of daysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
// is January 1; January and February belong to the next calendar year, so 1969 becomes 1970.
Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return Civil{yoe + era * 400 + (month <= 2), month, day};
}

bool isLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must already be within 1 to 12, as it indexes the table.
int daysInMonth(int month, int64_t year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && isLeapYear(year)) return 29;
    return kDays[month - 1];
}

int32_t localOffsetAt(int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    // A time the C library cannot break down is treated as UTC.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

// Moves whole seconds out of `nanos`, which may be negative, and leaves 0 to 999,999,999. Seconds
// 0 with nanos -1 become seconds -1 with nanos 999,999,999.
Instant normalized(int64_t seconds, int64_t nanos) {
    const int64_t carry = floorDiv(nanos, kNanosPerSecond);
    nanos -= carry * kNanosPerSecond;
    // Saturates at the ends of the range, as plusNanos does.
    if (__builtin_add_overflow(seconds, carry, &seconds)) {
        seconds = carry < 0 ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
    }
    Instant t;
    t.unixSeconds = seconds;
    t.nanos = static_cast<int32_t>(nanos);
    return t;
}

// `width` counts digits only, not the sign: -5 with width 4 gives "-0005". Longer numbers are not
// cut.
void appendDigits(std::string& out, int64_t value, int width) {
    char buf[24];
    int n = 0;
    // Negating as unsigned also works for the smallest int64_t, whose magnitude has no signed
    // counterpart.
    uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        buf[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (value < 0) out.push_back('-');
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(buf[--n]);
}

// Reads exactly `text.size()` digits as a number in [lo, hi].
bool readNumber(std::string_view text, int lo, int hi, int& value) {
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    value = v;
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Instant Instant::now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    Instant t;
    t.unixSeconds = ts.tv_sec;
    t.nanos = static_cast<int32_t>(ts.tv_nsec);
    t.offsetSeconds = localOffsetAt(t.unixSeconds);
    return t;
}

Instant Instant::fromUnixNanos(int64_t nanos) {
    // Both parts are negative for times before 1970; normalized then borrows a second.
    return normalized(nanos / kNanosPerSecond, nanos % kNanosPerSecond).toLocal();
}

Instant Instant::fromUnixSeconds(int64_t seconds) {
    Instant t;
    t.unixSeconds = seconds;
    return t.toLocal();
}

Instant Instant::toLocal() const {
    Instant t = *this;
    t.offsetSeconds = localOffsetAt(unixSeconds);
    return t;
}

Instant Instant::toUTC() const {
    Instant t = *this;
    t.offsetSeconds = 0;
    return t;
}

// Adds whole seconds and the remainder separately, so the nanosecond sum stays small. From nanos
// 900,000,000, a delta of 1,200,000,000 adds one second, and the remaining 1,100,000,000 carries
// another and leaves 100,000,000.
Instant Instant::plusNanos(int64_t delta) const {
    int64_t seconds = 0;
    if (__builtin_add_overflow(unixSeconds, delta / kNanosPerSecond, &seconds)) {
        seconds =
            delta < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    Instant t = normalized(seconds, static_cast<int64_t>(nanos) + delta % kNanosPerSecond);
    // The old offset is kept, not looked up again, even when the step crosses a daylight-saving
    // change. Call toLocal for the offset of the new moment.
    t.offsetSeconds = offsetSeconds;
    return t;
}

// Gives a minus b, positive when `a` is later. The 128-bit product cannot overflow, and a gap
// beyond int64_t, roughly 292 years, is clamped to its end.
int64_t nanosBetween(const Instant& a, const Instant& b) {
    const __int128 d = (static_cast<__int128>(a.unixSeconds) - b.unixSeconds) * kNanosPerSecond +
                       (a.nanos - b.nanos);
    if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

void appendRFC3339(std::string& out, const Instant& t) {
    int64_t wall = 0;
    if (__builtin_add_overflow(t.unixSeconds, static_cast<int64_t>(t.offsetSeconds), &wall)) {
        wall = t.unixSeconds;
    }
    // One second before 1970 in UTC gives day -1 and, after the correction below, second 86399:
    // 1969-12-31T23:59:59.
    const int64_t days = floorDiv(wall, kSecondsPerDay);
    // Not wall - days * kSecondsPerDay: near the ends of the range that product overflows.
    int64_t secondOfDay = wall % kSecondsPerDay;
    if (secondOfDay < 0) secondOfDay += kSecondsPerDay;
    const Civil date = civilFromDays(days);

    appendDigits(out, date.year, 4);
    out.push_back('-');
    appendDigits(out, date.month, 2);
    out.push_back('-');
    appendDigits(out, date.day, 2);
    out.push_back('T');
    appendDigits(out, secondOfDay / 3600, 2);
    out.push_back(':');
    appendDigits(out, secondOfDay / 60 % 60, 2);
    out.push_back(':');
    appendDigits(out, secondOfDay % 60, 2);

    // Writes nine digits, then drops trailing zeros: 120,000,000 becomes ".12". The trimming loop
    // stops because at least one digit is not zero.
    if (t.nanos != 0) {
        char frac[9];
        int32_t n = t.nanos;
        for (int i = 8; i >= 0; --i) {
            frac[i] = static_cast<char>('0' + n % 10);
            n /= 10;
        }
        int len = 9;
        while (frac[len - 1] == '0') --len;
        out.push_back('.');
        out.append(frac, static_cast<size_t>(len));
    }

    if (t.offsetSeconds == 0) {
        out.push_back('Z');
        return;
    }
    // Seconds of an offset are not printable in this form; they are truncated.
    int32_t minutes = t.offsetSeconds / 60;
    // The sign is written first so that hours and minutes split from a positive number: -19800
    // seconds are -330 minutes, written "-05:30".
    if (minutes < 0) {
        out.push_back('-');
        minutes = -minutes;
    } else {
        out.push_back('+');
    }
    appendDigits(out, minutes / 60, 2);
    out.push_back(':');
    appendDigits(out, minutes % 60, 2);
}

std::string formatRFC3339(const Instant& t) {
    std::string out;
    // The longest form for a four-digit year: 19 characters of date and time, 10 of fraction, 6 of
    // offset.
    out.reserve(35);
    appendRFC3339(out, t);
    return out;
}

std::optional<Instant> parseRFC3339(std::string_view s) {
    constexpr size_t kDateTimeLength = 19;  // 2006-01-02T15:04:05
    if (s.size() < kDateTimeLength) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order matters: daysInMonth runs only after the month has passed its range check,
    // otherwise it would index outside its table.
    if (!readNumber(s.substr(0, 4), 0, 9999, year) || !readNumber(s.substr(5, 2), 1, 12, month) ||
        !readNumber(s.substr(8, 2), 1, daysInMonth(month, year), day) ||
        !readNumber(s.substr(11, 2), 0, 23, hour) || !readNumber(s.substr(14, 2), 0, 59, minute) ||
        !readNumber(s.substr(17, 2), 0, 59, second)) {
        return std::nullopt;
    }
    s.remove_prefix(kDateTimeLength);

    int32_t nanos = 0;
    // A point or comma without a digit after it is left in place, and the offset check below then
    // refuses the text.
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
        size_t n = 1;
        int digits = 0;
        for (; n < s.size() && isDigit(s[n]); ++n) {
            if (digits < 9) {
                nanos = nanos * 10 + (s[n] - '0');
                ++digits;
            }
        }
        // Scales a short fraction up to nanoseconds: ".5" becomes 500,000,000. Digits after the
        // ninth were read but dropped, not rounded.
        for (; digits < 9; ++digits) nanos *= 10;
        s.remove_prefix(n);
    }

    int32_t offset = 0;
    // The rest must be exactly "Z" or a form like "+02:00"; a missing offset or trailing text is
    // refused.
    if (s != "Z") {
        if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
        int oh = 0, om = 0;
        if (!readNumber(s.substr(1, 2), 0, 23, oh) || !readNumber(s.substr(4, 2), 0, 59, om)) {
            return std::nullopt;
        }
        offset = (oh * 60 + om) * 60;
        if (s[0] == '-') offset = -offset;
    }

    Instant t;
    // The text holds local time, so the offset is subtracted: 12:00:00+02:00 is stored as 10:00:00
    // UTC.
    t.unixSeconds = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                    second - offset;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

std::optional<int64_t> parseDuration(std::string_view s) {
    constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit, with or without a sign.
    if (s == "0") return 0;
    if (s.empty()) return std::nullopt;

    uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;

        uint64_t whole = 0;
        size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            // Tested before multiplying, so the product cannot wrap around.
            if (whole > kLimit / 10) return std::nullopt;
            whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
            if (whole > kLimit) return std::nullopt;
        }
        const bool hadWhole = i > 0;
        s.remove_prefix(i);

        // The fraction keeps as many digits as fit; later ones only lose precision.
        uint64_t fraction = 0;
        double scale = 1;
        bool hadFraction = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool full = false;
            i = 0;
            for (; i < s.size() && isDigit(s[i]); ++i) {
                if (full) continue;
                if (fraction > (kLimit - 1) / 10) {
                    full = true;
                    continue;
                }
                const uint64_t next = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
                if (next > kLimit) {
                    full = true;
                    continue;
                }
                fraction = next;
                scale *= 10;
            }
            hadFraction = i > 0;
            s.remove_prefix(i);
        }
        // ".5s" and "1.s" pass, a lone point does not.
        if (!hadWhole && !hadFraction) return std::nullopt;

        i = 0;
        while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
        if (i == 0) return std::nullopt;
        // The unit is everything up to the next digit or point, so "1h30m" splits into two terms,
        // while "1 h" yields the unknown unit " h" and is refused.
        const std::string_view unitText = s.substr(0, i);
        s.remove_prefix(i);
        uint64_t unit = 0;
        if (unitText == "ns") {
            unit = 1;
        } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
            unit = 1'000;
        } else if (unitText == "ms") {
            unit = 1'000'000;
        } else if (unitText == "s") {
            unit = 1'000'000'000;
        } else if (unitText == "m") {
            unit = 60'000'000'000;
        } else if (unitText == "h") {
            unit = 3'600'000'000'000;
        } else {
            return std::nullopt;
        }

        if (whole > kLimit / unit) return std::nullopt;
        whole *= unit;
        // For "1.5h", `whole` is already 3,600,000,000,000; fraction 5 with scale 10 adds
        // 1,800,000,000,000.
        if (fraction > 0) {
            // Double precision is enough to be exact to the nanosecond for fractions of an hour.
            whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                           (static_cast<double>(unit) / scale));
            if (whole > kLimit) return std::nullopt;
        }
        total += whole;
        if (total > kLimit) return std::nullopt;
    }
    if (negative) return static_cast<int64_t>(0 - total);
    // The positive range ends one short of the negative: 9223372036854775808ns is accepted only
    // with a minus sign.
    if (total > kLimit - 1) return std::nullopt;
    return static_cast<int64_t>(total);
}

namespace {

// Writes the fraction of v / 10^precision backwards ending at `w`, without trailing zeros
// and without the point when the fraction is zero; returns the integer part.
uint64_t writeFraction(char* buf, int& w, uint64_t v, int precision) {
    bool print = false;
    for (int i = 0; i < precision; ++i) {
        const uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
}

void writeInteger(char* buf, int& w, uint64_t v) {
    // Runs at least once, so zero is written as "0".
    do {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
}

}  // namespace

std::string formatDuration(int64_t nanos) {
    // Filled from the end towards the front, so each part is written in reverse order. The longest
    // text, "-2562047h47m16.854775808s", takes 25 bytes.
    char buf[32];
    int w = sizeof buf;
    const bool negative = nanos < 0;
    uint64_t u = static_cast<uint64_t>(nanos);
    if (negative) u = 0 - u;

    // Below one second the largest fitting unit is used: 1500 becomes "1.5µs".
    if (u < 1'000'000'000) {
        int precision = 0;
        buf[--w] = 's';
        if (u == 0) return "0s";
        if (u < 1'000) {
            buf[--w] = 'n';
        } else if (u < 1'000'000) {
            precision = 3;
            // The two bytes go in last first, like everything else here.
            buf[--w] = '\xb5';  // U+00B5 in UTF-8
            buf[--w] = '\xc2';
        } else {
            precision = 6;
            buf[--w] = 'm';
        }
        u = writeFraction(buf, w, u, precision);
        writeInteger(buf, w, u);
    } else {
        buf[--w] = 's';
        // From one second up, `u` becomes whole seconds, then minutes, then hours.
        // 5,400,000,000,000 gives 5400 seconds and "1h30m0s": zero parts below the largest unit
        // are kept, and hours are not split into days.
        u = writeFraction(buf, w, u, 9);
        writeInteger(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            writeInteger(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                writeInteger(buf, w, u);
            }
        }
    }
    if (negative) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

}  // namespace base
