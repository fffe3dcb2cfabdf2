// The texts of bound parameters, in the forms PostgreSQL's input functions read back exactly.
#include <charconv>
#include <cmath>

#include "db/database.h"

namespace db {

Param Param::float64(double d) {
    if (std::isnan(d)) return Param{"NaN"};
    if (std::isinf(d)) return Param{d > 0 ? "Infinity" : "-Infinity"};
    // The shortest text that reads back to the same double.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return Param{std::string(buf, ec == std::errc() ? end : buf)};
}

Param Param::int64(int64_t i) { return Param{std::to_string(i)}; }

// Written in UTC: a timestamptz keeps only the instant, and an offset with seconds (local
// mean time, as PostgreSQL prints for old dates) has no RFC 3339 form.
Param Param::timestamptz(const base::Instant& t) { return Param{base::formatRFC3339(t.toUTC())}; }

}  // namespace db
