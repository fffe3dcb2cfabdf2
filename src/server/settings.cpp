// Reading the environment into Settings; the checks of values the server cannot start with.
#include "server/settings.h"

#include <charconv>
#include <cstdint>

#include "base/instant.h"

namespace server {

namespace {

// Turns environment texts, fetched through the caller's lookup, into one Settings value. A null
// lookup becomes empty text, so unset and empty variables take the same path and leave the
// defaults of Settings in place. Timeout, retention and body limit are checked on the way, and the
// first bad one ends the reading with its message; the other texts are taken over as they are.
std::string textOf(const SettingLookup& lookup, const char* name) {
    const char* value = lookup(name);
    return value ? std::string(value) : std::string();
}

auth::Failure invalid(std::string text) { return auth::Failure{std::move(text)}; }

}  // namespace

auth::Expected<Settings> readSettings(const SettingLookup& lookup) {
    Settings s;
    if (std::string url = textOf(lookup, "DATABASE_URL"); !url.empty()) s.databaseURL = url;
    s.databaseReadURL = textOf(lookup, "DATABASE_READ_URL");

    if (const std::string text = textOf(lookup, "DATABASE_TIMEOUT"); !text.empty()) {
        const std::optional<int64_t> nanos = base::parseDuration(text);
        if (!nanos || *nanos < 1'000'000) {
            return invalid("DATABASE_TIMEOUT must be a duration of at least 1ms, e.g. 30s: " +
                           text);
        }
        // The cast drops fractions of a millisecond, so 1,999,999 ns becomes 1 ms; the lower bound
        // above keeps the result from falling to 0.
        s.databaseTimeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*nanos));
    }

    if (const std::string text = textOf(lookup, "RETENTION"); !text.empty()) {
        s.retention = parseRetention(text);
        // An empty retention would mean that every row is kept, so a text that does not parse has
        // to stop here.
        if (!s.retention) {
            return invalid("RETENTION must be a duration of at least 1s, e.g. 168h: " + text);
        }
    }

    if (const std::string text = textOf(lookup, "MAX_BODY_MEMORY"); !text.empty()) {
        const char* end = text.data() + text.size();
        size_t bytes = 0;
        auto [stop, ec] = std::from_chars(text.data(), end, bytes);
        // The whole text must be digits: "64MB" stops at the M, "-1" does not parse into an
        // unsigned type, and a number beyond size_t sets ec.
        if (ec != std::errc() || stop != end || bytes == 0) {
            return invalid("MAX_BODY_MEMORY must be a positive number of bytes, e.g. " +
                           std::to_string(s.maxBodyMemory) + ": " + text);
        }
        s.maxBodyMemory = bytes;
    }

    s.jwtSecret = textOf(lookup, "JWT_SECRET");
    if (std::string port = textOf(lookup, "PORT"); !port.empty()) s.port = port;
    s.adminPassword = textOf(lookup, "ADMIN_PASSWORD");
    s.term = textOf(lookup, "TERM");
    s.noColor = textOf(lookup, "NO_COLOR");
    return s;
}

}  // namespace server
