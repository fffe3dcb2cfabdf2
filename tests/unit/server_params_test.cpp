// Time and integer query parameters: every accepted form and every fallback to the default.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/instant.h"
#include "server/params.h"

namespace {

using base::Instant;
using server::parseInt;
using server::parseTime;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Instant at(int64_t unixSeconds, int32_t nanos = 0) {
    Instant t;
    t.unixSeconds = unixSeconds;
    t.nanos = nanos;
    return t;
}

// The ends of PostgreSQL's range: 4714-11-24T00:00:00Z BC and 294276-12-31T23:59:59.999999Z.
const Instant kEarliest = at(-210866803200);
const Instant kLatest = at(9224318015999, 999999000);

// 2024-03-10T12:00:00Z, and a default far from anything a text could name.
const Instant kNow = at(1710072000);
const Instant kDefault = at(1234567890, 42);

struct TimeCase {
    std::string text;
    Instant want;
};

TEST(ParseTime, FormsAndFallbacks) {
    const TimeCase cases[] = {
        // Empty, and a plus sign that arrived decoded as a blank.
        {"", kDefault},
        {" ", kDefault},
        // RFC 3339, the instant named whatever the offset.
        {"2024-01-02T03:04:05Z", at(1704164645)},
        {"2024-01-02T05:04:05.5+02:00", at(1704164645, 500'000'000)},
        {"2024-01-02T03:04:05,123456789123Z", at(1704164645, 123'456'789)},
        {"2024-01-01T22:04:05-05:00", at(1704164645)},
        // An offset whose '+' was sent unescaped reaches us as a blank: no form fits.
        {"2024-01-02T05:04:05 02:00", kDefault},
        {"2024-01-02t03:04:05z", kDefault},
        {"2024-01-02", kDefault},
        {"2024-02-30T00:00:00Z", kDefault},
        // Bare integers are absolute Unix seconds, never durations.
        {"86400", at(86400)},
        {"0", at(0)},
        {"+90", at(90)},
        {"-90", at(-90)},
        {"9223372036854775808", kDefault},
        // Instants PostgreSQL cannot store become the nearest end of its range.
        {"-62135596801", at(-62135596801)},
        {"-210866803200", kEarliest},
        {"-210866803201", kEarliest},
        {"-9223372036854775807", kEarliest},
        {"-9223372036854775808", kEarliest},
        {"9224318015999", at(9224318015999)},
        {"9224318016000", kLatest},
        {"99999999999999", kLatest},
        {"9223372036854775807", kLatest},
        {"1e3", kDefault},
        {"0x10", kDefault},
        // Durations count back from now; a negative one lies ahead.
        {"30m", kNow.plusNanos(-30 * kMinute)},
        {"-30m", kNow.plusNanos(30 * kMinute)},
        {"+15s", kNow.plusNanos(-15 * kSecond)},
        {"1.5h", kNow.plusNanos(-90 * kMinute)},
        {"1h30m", kNow.plusNanos(-90 * kMinute)},
        {"250ms", kNow.plusNanos(-250'000'000)},
        {"0s", kNow},
        // The most negative duration has no positive counterpart: still exact, no overflow.
        {"-2562047h47m16.854775808s", at(1710072000 + 9223372036, 854'775'808)},
        {"2562047h47m16.854775808s", kDefault},
        {"yesterday", kDefault},
        {"15 m", kDefault},
        {"h", kDefault},
    };
    for (const auto& c : cases) {
        const Instant got = parseTime(c.text, kDefault, kNow);
        EXPECT_EQ(got.unixSeconds, c.want.unixSeconds) << "text: '" << c.text << "'";
        EXPECT_EQ(got.nanos, c.want.nanos) << "text: '" << c.text << "'";
    }
}

TEST(ParseTime, RelativeFormsUseTheCurrentTime) {
    const Instant before = Instant::now();
    const Instant got = parseTime("1h", kDefault);
    const Instant after = Instant::now();
    EXPECT_GE(got, before.plusNanos(-kHour));
    EXPECT_LE(got, after.plusNanos(-kHour));
    EXPECT_EQ(parseTime("", kDefault), kDefault);
}

TEST(ParseInt, FormsAndFallbacks) {
    constexpr int64_t kDef = 77;
    const std::pair<std::string, int64_t> cases[] = {
        {"", kDef},
        {"0", 0},
        {"5", 5},
        {"+5", 5},
        {"-1", -1},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", kDef},
        {"-9223372036854775809", kDef},
        {"abc", kDef},
        {"ten", kDef},
        {"1.5", kDef},
        {"1e2", kDef},
        {" 5", kDef},
        {"5 ", kDef},
        {"+", kDef},
        {"-", kDef},
        {"+-5", kDef},
        {"-+5", kDef},
        {"++5", kDef},
        {"0x1F", kDef},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(parseInt(text, kDef), want) << "text: '" << text << "'";
    }
}

}  // namespace
