// Any bytes as the time and number texts of query parameters and bodies: RFC 3339 instants,
// duration texts, server::parseTime (instant, Unix seconds or a duration back from now) and
// server::parseInt; the times that come out are written as the query API and the database
// parameters write them. The first 16 bytes also give an instant and a duration directly, to
// be written and read back.
//
// Properties: an RFC 3339 text, a duration text and a base-10 integer each read back from
// what they are written as to the same value (and, for instants, the same offset).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "base/instant.h"
#include "fuzz_support.h"
#include "server/params.h"

namespace {

// The RFC 3339 reader's years, 0000 to 9999: an instant written with an offset of up to ±23:59
// reads back when it is a day away from both ends.
constexpr int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

const base::Instant kNow = base::Instant::fromUnixSeconds(1700000000);
const base::Instant kDefault = base::Instant::fromUnixSeconds(1600000000);

void checkInstant(const base::Instant& t) {
    const std::string text = base::formatRFC3339(t);
    auto back = base::parseRFC3339(text);
    fuzz::require(back.has_value(), "a written instant reads back", text);
    fuzz::require(*back == t && back->offsetSeconds == t.offsetSeconds,
                  "a written instant reads back to the same instant and offset",
                  base::formatRFC3339(*back), text);
}

void checkDuration(int64_t nanos) {
    const std::string text = base::formatDuration(nanos);
    auto back = base::parseDuration(text);
    fuzz::require(back.has_value() && *back == nanos,
                  "a written duration reads back to the same length", text);
}

void checkInt(int64_t value) {
    fuzz::require(server::parseInt(std::to_string(value), value == 0 ? 1 : 0) == value,
                  "a written integer reads back", std::to_string(value));
}

// As the query API answers with it and as a database parameter carries it.
void writeOut(const base::Instant& t) {
    std::string out;
    base::appendRFC3339(out, t);
    base::appendRFC3339(out, t.toUTC());
}

int64_t readInt64(const uint8_t* data) {
    uint64_t u = 0;
    std::memcpy(&u, data, sizeof u);
    return static_cast<int64_t>(u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::inputBytes(data, size);

    if (auto t = base::parseRFC3339(text)) checkInstant(*t);
    if (auto d = base::parseDuration(text)) checkDuration(*d);
    const int64_t sentinel = std::numeric_limits<int64_t>::min() + 12345;
    if (int64_t v = server::parseInt(text, sentinel); v != sentinel) checkInt(v);
    writeOut(server::parseTime(text, kDefault, kNow));

    if (size >= 16) {
        const int64_t seconds = readInt64(data);
        const int64_t second = readInt64(data + 8);
        checkDuration(second);
        base::Instant t;
        t.unixSeconds = seconds;
        t.nanos = static_cast<int32_t>(static_cast<uint64_t>(second) % 1'000'000'000);
        // Whole minutes, within what a text can carry.
        t.offsetSeconds = static_cast<int32_t>(second % (24 * 60)) * 60;
        writeOut(t);
        if (seconds >= kFirstSecond + 86400 && seconds <= kLastSecond - 86400) checkInstant(t);
    }
    return 0;
}
