// Readers of time and integer query parameters.
#include "server/params.h"

#include <charconv>
#include <limits>
#include <optional>

namespace server {

namespace {

// Whole text, optional '+' or '-', digits only, no overflow. from_chars alone rejects '+'.
std::optional<int64_t> readInt(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // After a '+' the rest must start with a digit, or "+-5" would pass as -5.
    if (digits.empty() || (digits.data() != text.data() && digits.front() == '-')) {
        return std::nullopt;
    }
    int64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<base::Instant> readTime(std::string_view text, base::Instant now) {
    if (auto t = base::parseRFC3339(text)) return *t;
    if (auto seconds = readInt(text)) return base::Instant::fromUnixSeconds(*seconds);
    if (auto d = base::parseDuration(text)) {
        // -INT64_MIN does not exist; go back the largest step first, then the last nanosecond.
        if (*d == std::numeric_limits<int64_t>::min()) {
            return now.plusNanos(std::numeric_limits<int64_t>::max()).plusNanos(1);
        }
        return now.plusNanos(-*d);
    }
    return std::nullopt;
}

}  // namespace

base::Instant parseTime(std::string_view text, base::Instant def, base::Instant now) {
    if (text.empty()) return def;
    std::optional<base::Instant> t = readTime(text, now);
    if (!t) return def;
    // An instant the database cannot store selects what its nearest storable instant does.
    if (*t < kEarliestStoredInstant) return kEarliestStoredInstant;
    if (*t > kLatestStoredInstant) return kLatestStoredInstant;
    return *t;
}

base::Instant parseTime(std::string_view text, base::Instant def) {
    return parseTime(text, def, base::Instant::now());
}

int64_t parseInt(std::string_view text, int64_t def) { return readInt(text).value_or(def); }

}  // namespace server
