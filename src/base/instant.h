// Instants with nanosecond precision over the whole range of years 0001 to 9999, their
// RFC 3339 texts and Go-style duration texts (ns, us, µs, ms, s, m, h).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
inline constexpr int64_t kZeroInstantUnixSeconds = -62135596800;

struct Instant {
    int64_t unixSeconds = kZeroInstantUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
    int32_t nanos = 0;                              // 0 .. 999999999
    int32_t offsetSeconds = 0;  // zone offset used only when the instant is printed

    static Instant zero() { return Instant{}; }
    // The current time, carrying the local zone's offset.
    static Instant now();
    static Instant fromUnixNanos(int64_t nanos);      // carries the local zone's offset
    static Instant fromUnixSeconds(int64_t seconds);  // likewise

    bool isZero() const { return unixSeconds == kZeroInstantUnixSeconds && nanos == 0; }
    // The same instant carrying the local zone's offset at that instant.
    Instant toLocal() const;
    Instant toUTC() const;
    Instant plusNanos(int64_t nanos) const;

    // Equality and order compare the instant only, never the offset.
    friend bool operator==(const Instant& a, const Instant& b) {
        return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
    }
    friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
        if (auto c = a.unixSeconds <=> b.unixSeconds; c != 0) return c;
        return a.nanos <=> b.nanos;
    }
};

// a - b in nanoseconds, clamped to the signed 64-bit range.
int64_t nanosBetween(const Instant& a, const Instant& b);

// "2006-01-02T15:04:05.999999999Z07:00": up to nine fraction digits without trailing
// zeros, "Z" when the offset is zero, otherwise +hh:mm.
std::string formatRFC3339(const Instant& t);
void appendRFC3339(std::string& out, const Instant& t);

// Strict RFC 3339: YYYY-MM-DDTHH:MM:SS, optional fraction after '.' or ',' (digits
// beyond the ninth ignored), then 'Z' or ±hh:mm. Field ranges are checked (no leap
// second, real day of month). The result keeps the text's offset.
std::optional<Instant> parseRFC3339(std::string_view text);

// Go's time.ParseDuration: optionally signed sequence of decimal numbers with optional
// fraction and a unit (ns, us, µs, μs, ms, s, m, h), e.g. "1h30m", "-1.5h"; "0" alone is
// allowed. Returns nanoseconds, or nothing on a malformed text or overflow.
std::optional<int64_t> parseDuration(std::string_view text);

// Go's Duration.String: "0s", "1.5µs", "400ms", "3.25s", "1m2.5s", "14m59.25s", "2h0m0s".
std::string formatDuration(int64_t nanos);

}  // namespace base
