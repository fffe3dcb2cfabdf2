// Instants, RFC 3339 texts and duration texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/instant.h"

namespace {

using base::Instant;

// Tests base::Instant, its RFC 3339 texts and the duration texts, mostly with tables of input and
// expected value. An instant is a count of Unix seconds, nanoseconds counted forward from that
// second, and an offset that matters for printing but not for order. Durations are plain int64
// nanoseconds, about 292 years either way, so many cases sit at the ends of that range. Tests that
// depend on the local zone set TZ through ScopedTimeZone, which changes it for the whole process
// until the test ends.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// Sets TZ for one test and puts the previous value back afterwards.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        // The text is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library read TZ again; the destructor does the same after restoring it.
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            // A variable that was not set has to be removed: an empty TZ would mean UTC, not the
            // system's default zone.
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // Empty when TZ was not set, which is different from TZ set to an empty text.
    std::optional<std::string> old_;
};

// Fills the fields as given, without normalising and without looking at the local zone.
// unixSeconds stays UTC whatever the offset, and nanos should be 0 to 999999999.
Instant at(int64_t unixSeconds, int32_t nanos = 0, int32_t offset = 0) {
    Instant t;
    t.unixSeconds = unixSeconds;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

TEST(FormatRFC3339, PrintsWallClockOfOffsetWithShortestFraction) {
    struct Case {
        Instant t;
        const char* text;
    };
    // The wall clock is unixSeconds plus the offset: seven hours added with an offset of -7 h
    // print as 15:04:05 again. Trailing zeros of the fraction are dropped, so 500000000 ns gives
    // ".5". An offset of 3645 s moves the clock by 45 s but prints as +01:00, and -30 s prints as
    // +00:00. Second -1 with 999999999 ns is one nanosecond before the epoch.
    const Case cases[] = {
        {Instant::zero(), "0001-01-01T00:00:00Z"},
        {at(0), "1970-01-01T00:00:00Z"},
        {at(1136214245), "2006-01-02T15:04:05Z"},
        {at(1136214245, 123456000), "2006-01-02T15:04:05.123456Z"},
        {at(1136214245, 1), "2006-01-02T15:04:05.000000001Z"},
        {at(1136214245, 500000000), "2006-01-02T15:04:05.5Z"},
        {at(1136214245 + 7 * 3600, 0, -7 * 3600), "2006-01-02T15:04:05-07:00"},
        {at(1136214245, 0, 5 * 3600 + 30 * 60), "2006-01-02T20:34:05+05:30"},
        // Offsets with seconds lose them; a sub-minute offset still is not "Z".
        {at(0, 0, 3600 + 45), "1970-01-01T01:00:45+01:00"},
        {at(0, 0, -30), "1969-12-31T23:59:30+00:00"},
        {at(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
        {at(951782400), "2000-02-29T00:00:00Z"},
        {at(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
        {at(base::kZeroInstantUnixSeconds, 0, 3600), "0001-01-01T01:00:00+01:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::formatRFC3339(c.t), c.text);

    std::string out = "x=";
    // Appends, so the text already in the string must survive.
    base::appendRFC3339(out, at(0, 250000000));
    EXPECT_EQ(out, "x=1970-01-01T00:00:00.25Z");
}

// Query parameters reach these ends (from=-9223372036854775807): formatting them must not
// overflow, and a step past the end saturates instead of wrapping.
TEST(FormatRFC3339, HandlesTheEndsOfTheRange) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    base::Instant lowest;
    lowest.unixSeconds = -kMax;
    EXPECT_EQ(base::formatRFC3339(lowest), "-292277022657-01-27T08:29:53Z");
    base::Instant highest;
    highest.unixSeconds = kMax;
    highest.nanos = 999'999'999;
    EXPECT_EQ(base::formatRFC3339(highest), "292277026596-12-04T15:30:07.999999999Z");
    // The extra nanosecond would carry into a second past the maximum; the seconds must stay there
    // and not turn negative.
    EXPECT_EQ(highest.plusNanos(1).unixSeconds, kMax);
}

TEST(ParseRFC3339, AcceptsStrictFormsAndKeepsOffset) {
    struct Case {
        const char* text;
        int64_t unixSeconds;
        int32_t nanos;
        int32_t offset;
    };
    // The stored second is the written clock minus the offset: +05:30 takes off 19800 s, and the
    // largest offset, +23:59, takes off 86340. The fraction may follow a comma, and digits after
    // the ninth are dropped, not rounded. Year 0000 is accepted and is a leap year, 366 days
    // before year 0001.
    const Case cases[] = {
        {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
        {"2006-01-02T15:04:05-07:00", 1136214245 + 7 * 3600, 0, -7 * 3600},
        {"2006-01-02T15:04:05+05:30", 1136214245 - 5 * 3600 - 1800, 0, 19800},
        {"2006-01-02T15:04:05.123456789Z", 1136214245, 123456789, 0},
        {"2006-01-02T15:04:05,5Z", 1136214245, 500000000, 0},
        {"2006-01-02T15:04:05.1234567891234Z", 1136214245, 123456789, 0},
        {"2006-01-02T15:04:05.000000001+00:00", 1136214245, 1, 0},
        {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
        {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
        {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
        {"2000-02-29T00:00:00Z", 951782400, 0, 0},
        {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
        {"2024-06-30T23:59:59+23:59", 1719791999 - 23 * 3600 - 59 * 60, 0, 86340},
    };
    for (const auto& c : cases) {
        const auto t = base::parseRFC3339(c.text);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(t->unixSeconds, c.unixSeconds) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
        EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    }
}

TEST(ParseRFC3339, RejectsEverythingElse) {
    // Fields need their exact number of digits, "T" and "Z" must be upper case, and blanks around
    // the text are refused. Ranges are checked against the calendar: 29 February fails in 2023 and
    // in 1900, although 2000 has it. Hour 24 and second 60 are refused, so a leap second cannot be
    // read.
    const char* cases[] = {
        "",
        "2006-01-02",
        "2006-01-02T15:04:05",
        "2006-01-02t15:04:05Z",
        "2006-01-02T15:04:05z",
        "2006-01-02 15:04:05Z",
        "2006-01-02T24:00:00Z",
        "2006-01-02T23:60:00Z",
        "2006-01-02T23:59:60Z",
        "2006-00-02T15:04:05Z",
        "2006-13-02T15:04:05Z",
        "2006-01-00T15:04:05Z",
        "2006-01-32T15:04:05Z",
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "206-01-02T15:04:05Z",
        "20060-01-02T15:04:05Z",
        "2006-1-02T15:04:05Z",
        "2006-01-02T5:04:05Z",
        "+006-01-02T15:04:05Z",
        "2006-01-02T15:04:05.Z",
        "2006-01-02T15:04:05.x1Z",
        "2006-01-02T15:04:05ZZ",
        "2006-01-02T15:04:05Z ",
        " 2006-01-02T15:04:05Z",
        "2006-01-02T15:04:05+0700",
        "2006-01-02T15:04:05+07",
        "2006-01-02T15:04:05 07:00",
        "2006-01-02T15:04:05+24:00",
        "2006-01-02T15:04:05+07:60",
        "2006-01-02T15:04:05+07:00:00",
        "2006-01-02T15:04:05.5+7:00",
    };
    for (const char* text : cases) EXPECT_FALSE(base::parseRFC3339(text).has_value()) << text;
}

// A text already in the printed form comes back unchanged. Other spellings do not: ",250-00:00"
// returns as ".25Z", with a dot, no trailing zero and "Z" for the zero offset.
TEST(ParseRFC3339, RoundTripsThroughFormat) {
    const char* cases[] = {
        "2006-01-02T15:04:05Z",
        "2006-01-02T15:04:05.5+05:30",
        "1999-12-31T23:59:59.999999999-12:45",
        "0001-01-01T00:00:00Z",
        "9999-12-31T23:59:59.000000001Z",
    };
    for (const char* text : cases) {
        const auto t = base::parseRFC3339(text);
        ASSERT_TRUE(t.has_value()) << text;
        EXPECT_EQ(base::formatRFC3339(*t), text);
    }
    // Forms with the same meaning print in the canonical way.
    EXPECT_EQ(base::formatRFC3339(*base::parseRFC3339("2006-01-02T15:04:05,250-00:00")),
              "2006-01-02T15:04:05.25Z");
}

// 15:04:05+01:00 and 14:04:05Z are one moment and compare equal. Midnight of year 1 at +01:00 is
// an hour before the zero instant, so it does not count as zero.
TEST(Instant, OrderIgnoresOffsetAndZeroIsDetected) {
    const auto a = *base::parseRFC3339("2006-01-02T15:04:05+01:00");
    const auto b = *base::parseRFC3339("2006-01-02T14:04:05Z");
    EXPECT_EQ(a, b);
    EXPECT_LT(b, b.plusNanos(1));
    EXPECT_TRUE(Instant::zero().isZero());
    EXPECT_TRUE(base::parseRFC3339("0001-01-01T00:00:00Z")->isZero());
    EXPECT_FALSE(base::parseRFC3339("0001-01-01T00:00:00+01:00")->isZero());
}

TEST(Instant, PlusNanosNormalisesAcrossSeconds) {
    const Instant t = at(10, 999999999, 3600);
    // 999999999 + 2 ns carries into the next second and leaves 1 ns; the offset is kept.
    const Instant later = t.plusNanos(2);
    EXPECT_EQ(later.unixSeconds, 11);
    EXPECT_EQ(later.nanos, 1);
    EXPECT_EQ(later.offsetSeconds, 3600);
    // Going back borrows a second, so nanos stays non-negative: 10 s minus 1 ns is 9 s and
    // 999999999 ns.
    const Instant earlier = at(10, 0).plusNanos(-1);
    EXPECT_EQ(earlier.unixSeconds, 9);
    EXPECT_EQ(earlier.nanos, 999999999);
    // The lowest int64 has no positive counterpart, so the step must not be negated on the way.
    // The distance back to it, 2^63, is one more than int64 holds, while the opposite direction,
    // -2^63, fits exactly.
    const Instant farBack = at(0).plusNanos(kMin);
    EXPECT_EQ(base::nanosBetween(at(0), farBack), kMax);  // clamped: true value is 2^63
    EXPECT_EQ(base::nanosBetween(farBack, at(0)), kMin);
}

TEST(Instant, NanosBetweenClampsToInt64) {
    const Instant zero = Instant::zero();
    const Instant end = *base::parseRFC3339("9999-12-31T23:59:59Z");
    EXPECT_EQ(base::nanosBetween(end, zero), kMax);
    EXPECT_EQ(base::nanosBetween(zero, end), kMin);
    // The nanoseconds of the first are the smaller ones: 5.000000001 - 3.999999999 is 1.000000002
    // s.
    EXPECT_EQ(base::nanosBetween(at(5, 1), at(3, 999999999)), kSecond + 2);
    EXPECT_EQ(base::nanosBetween(at(3, 999999999), at(5, 1)), -(kSecond + 2));
}

TEST(Instant, LocalOffsetFollowsTimeZone) {
    // In a POSIX TZ text the sign is reversed: "CET-1" lies one hour east of UTC. Summer time runs
    // from the last Sunday of March to the last Sunday of October. Giving the rule in full avoids
    // a need for the zone database.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // fromUnixSeconds attaches the local offset for that date, so 15:04:05 UTC prints as
    // 16:04:05+01:00.
    const Instant winter = Instant::fromUnixSeconds(1136214245);
    EXPECT_EQ(winter.offsetSeconds, 3600);
    EXPECT_EQ(base::formatRFC3339(winter), "2006-01-02T16:04:05+01:00");
    const Instant summer = *base::parseRFC3339("2006-07-01T12:00:00Z");
    EXPECT_EQ(base::formatRFC3339(summer.toLocal()), "2006-07-01T14:00:00+02:00");
    EXPECT_EQ(summer.toLocal().toUTC().offsetSeconds, 0);

    // Rounds towards the past: -1 ns is second -1 plus 999999999 ns, not second 0 with negative
    // nanoseconds.
    const Instant fromNanos = Instant::fromUnixNanos(-1);
    EXPECT_EQ(fromNanos.unixSeconds, -1);
    EXPECT_EQ(fromNanos.nanos, 999999999);
    EXPECT_EQ(base::formatRFC3339(fromNanos), "1970-01-01T00:59:59.999999999+01:00");

    // now() already carries the local offset, so converting it again must not change that, in
    // summer or winter.
    const Instant now = Instant::now();
    const Instant local = now.toLocal();
    EXPECT_EQ(now.offsetSeconds, local.offsetSeconds);
    EXPECT_GT(now.unixSeconds, 1'600'000'000);
}

TEST(Instant, OldDatesStillGetAnOffset) {
    // The angle brackets are needed because the abbreviation holds a sign and digits; "-5:30" is
    // again east of UTC.
    ScopedTimeZone tz("<+0530>-5:30");
    EXPECT_EQ(base::formatRFC3339(Instant::zero().toLocal()), "0001-01-01T05:30:00+05:30");
}

TEST(ParseDuration, MatchesGoAcceptedForms) {
    struct Case {
        const char* text;
        int64_t nanos;
    };
    // A duration is one optional sign and then numbers with units, in any order, added up:
    // "10.5s4m" is 4 m 10.5 s. Micro may be written as u or with either of two Unicode letters,
    // U+00B5 and U+03BC. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole
    // numbers must not pass through one. The negative end reaches one nanosecond further than the
    // positive.
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"5s", 5 * kSecond},
        {"+5s", 5 * kSecond},
        {"-5s", -5 * kSecond},
        {"0s", 0},
        {"5.0s", 5 * kSecond},
        {"5.6s", 5 * kSecond + 600'000'000},
        {"5.s", 5 * kSecond},
        {".5s", 500'000'000},
        {"1.004s", 1'004'000'000},
        {"100.00100s", 100'001'000'000},
        {"10ns", 10},
        {"11us", 11'000},
        {"12\u00b5s", 12'000},
        {"12\u03bcs", 12'000},
        {"13ms", 13'000'000},
        {"15m", 15 * kMinute},
        {"16h", 16 * kHour},
        {"1.5h", 90 * kMinute},
        {"3h30m", 3 * kHour + 30 * kMinute},
        {"10.5s4m", 4 * kMinute + 10'500'000'000},
        {"-2m3.4s", -(2 * kMinute + 3'400'000'000)},
        {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4'005'006},
        {"0.3333333333333333333h", 20 * kMinute},
        {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372'539'827},
        {"9007199254740993ns", (int64_t{1} << 53) + 1},
        {"9223372036854775807ns", kMax},
        {"9223372036854775.807us", kMax},
        {"9223372036s854ms775us807ns", kMax},
        {"-9223372036s854ms775us808ns", kMin},
        {"-9223372036854775808ns", kMin},
        {"-2562047h47m16.854775808s", kMin},
    };
    for (const auto& c : cases) {
        const auto d = base::parseDuration(c.text);
        ASSERT_TRUE(d.has_value()) << c.text;
        EXPECT_EQ(*d, c.nanos) << c.text;
    }
}

TEST(ParseDuration, RejectsMalformedAndOverflowingTexts) {
    // Only a single "0" may go without a unit, so "00" and "3" fail. A sign belongs at the front,
    // not before a later part. Overflow is checked on the sum too: in "9223372036854ms775us808ns"
    // each part fits, but the total is one above the maximum.
    const char* cases[] = {
        "",
        "3",
        "00",
        "-",
        "+",
        "s",
        ".",
        "-.",
        ".s",
        "+.s",
        "1d",
        "1S",
        "1 s",
        " 1s",
        "1s ",
        "1h-30m",
        "--1s",
        "\x85\x85",
        "\xffs",
        "9223372036854775808ns",
        "9223372036854775810ns",
        "-9223372036854775809ns",
        "9223372036854776us",
        "3000000h",
        "9223372036854775.808us",
        "9223372036854ms775us808ns",
        "99999999999999999999999ns",
    };
    for (const char* text : cases) EXPECT_FALSE(base::parseDuration(text).has_value()) << text;
}

TEST(FormatDuration, MatchesGoDurationString) {
    struct Case {
        int64_t nanos;
        const char* text;
    };
    // Below one second a single unit is used, ns, µs or ms; from one second on, the smaller units
    // are kept even when zero, so two hours give "2h0m0s". The magnitude of the lowest value does
    // not fit in int64, so it cannot be formatted by simply negating it.
    const Case cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1'100, "1.1\u00b5s"},
        {1'500, "1.5\u00b5s"},
        {2'200'000, "2.2ms"},
        {400'000'000, "400ms"},
        {3'250'000'000, "3.25s"},
        {kSecond, "1s"},
        {62'500'000'000, "1m2.5s"},
        {4 * kMinute + 5 * kSecond + 1'000'000, "4m5.001s"},
        {15 * kMinute, "15m0s"},
        {2 * kHour, "2h0m0s"},
        {8 * kMinute + 1, "8m0.000000001s"},
        {-1'500, "-1.5\u00b5s"},
        {-(kHour + 1), "-1h0m0.000000001s"},
        {kMax, "2562047h47m16.854775807s"},
        {kMin, "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::formatDuration(c.nanos), c.text) << c.nanos;

    // What formatDuration prints, parseDuration must read back to the same nanosecond, including
    // the µ sign in 1.234µs and the lowest value.
    for (int64_t d : {int64_t{1}, int64_t{1'234}, int64_t{-987'654'321}, 36 * kHour + 7, kMin})
        EXPECT_EQ(base::parseDuration(base::formatDuration(d)), d);
}

}  // namespace
