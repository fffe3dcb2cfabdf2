// Reading the server's settings from the environment, and the listen port's check.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/settings.h"

namespace {

using Environment = std::map<std::string, std::string>;

// Runs readSettings against a map instead of the process environment, so a test controls each
// variable it names and nothing leaks in from the machine. The lambda borrows env and hands out
// pointers into its strings. Callers often pass a temporary map, which is gone by the time the
// result is inspected, so the settings must hold their own copies of the text.
auth::Expected<server::Settings> readFrom(const Environment& env) {
    return server::readSettings([&env](const char* name) -> const char* {
        auto it = env.find(name);
        // A null pointer means the variable is unset, while a variable set to nothing yields a
        // pointer to an empty string. The lookup keeps the two apart, as getenv does.
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(ReadSettings, UnsetAndEmptyVariablesGiveTheDefaults) {
    const Environment empty = {{"DATABASE_URL", ""},
                               {"DATABASE_READ_URL", ""},
                               {"DATABASE_TIMEOUT", ""},
                               {"JWT_SECRET", ""},
                               {"PORT", ""},
                               {"MAX_BODY_MEMORY", ""},
                               {"RETENTION", ""},
                               {"ADMIN_PASSWORD", ""},
                               {"TERM", ""},
                               {"NO_COLOR", ""}};
    // The first pass has no variables at all and the second has each one present but empty. Both
    // must give the same settings.
    for (const Environment& env : {Environment{}, empty}) {
        const auto s = readFrom(env);
        // ASSERT rather than EXPECT, because the lines below dereference s and must not run when
        // it holds an error.
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->databaseURL, "postgres://kelvra@localhost:5432/kelvra?sslmode=disable");
        EXPECT_EQ(s->databaseReadURL, "");
        EXPECT_EQ(s->databaseTimeout, std::chrono::seconds(30));
        EXPECT_EQ(s->jwtSecret, "");
        EXPECT_EQ(s->port, "8080");
        // Compared with the HTTP server's own default rather than a literal, so changing that
        // default needs no edit here.
        EXPECT_EQ(s->maxBodyMemory, http::ServerSettings().maxBodyMemory);
        EXPECT_FALSE(s->retention);
        EXPECT_EQ(s->adminPassword, "");
        EXPECT_EQ(s->term, "");
        EXPECT_EQ(s->noColor, "");
    }
}

TEST(ReadSettings, TakesEveryVariable) {
    const auto s = readFrom({{"DATABASE_URL", "postgres://a@primary/db"},
                             {"DATABASE_READ_URL", "postgres://a@replica/db"},
                             {"DATABASE_TIMEOUT", "1.5s"},
                             {"JWT_SECRET", "secret"},
                             {"PORT", "9090"},
                             {"MAX_BODY_MEMORY", "1048576"},
                             {"RETENTION", "168h"},
                             {"ADMIN_PASSWORD", "admin-pw"},
                             {"TERM", "dumb"},
                             {"NO_COLOR", "1"}});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->databaseURL, "postgres://a@primary/db");
    EXPECT_EQ(s->databaseReadURL, "postgres://a@replica/db");
    // The fraction must survive parsing: 1.5s is 1500 ms, not 1 s or 2 s.
    EXPECT_EQ(s->databaseTimeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(s->jwtSecret, "secret");
    EXPECT_EQ(s->port, "9090");
    EXPECT_EQ(s->maxBodyMemory, 1048576u);
    ASSERT_TRUE(s->retention);
    // 168 h is 604,800 s, or 604,800,000,000,000 ns. Starting from int64_t keeps the whole product
    // in 64 bits, as it would overflow a 32-bit int.
    EXPECT_EQ(s->retention->maxAgeNanos, int64_t{168} * 3600 * 1'000'000'000);
    // The duration is also kept as it was written, next to the parsed number.
    EXPECT_EQ(s->retention->text, "168h");
    EXPECT_EQ(s->adminPassword, "admin-pw");
    EXPECT_EQ(s->term, "dumb");
    EXPECT_EQ(s->noColor, "1");
}

TEST(ReadSettings, RefusesValuesTheServerCannotStartWith) {
    const std::string bodyDefault = std::to_string(http::ServerSettings().maxBodyMemory);
    struct Case {
        Environment env;
        std::string error;
    };
    // The duration cases sit just under the minimum (999us against 1ms, 999ms against 1s), lack a
    // unit, are negative or are not durations. The byte counts cover zero, a suffix, a sign and a
    // number too large for 64 bits.
    const Case cases[] = {
        {{{"DATABASE_TIMEOUT", "999us"}},
         "DATABASE_TIMEOUT must be a duration of at least 1ms, e.g. 30s: 999us"},
        {{{"DATABASE_TIMEOUT", "30"}},
         "DATABASE_TIMEOUT must be a duration of at least 1ms, e.g. 30s: 30"},
        {{{"DATABASE_TIMEOUT", "-5s"}},
         "DATABASE_TIMEOUT must be a duration of at least 1ms, e.g. 30s: -5s"},
        {{{"RETENTION", "999ms"}}, "RETENTION must be a duration of at least 1s, e.g. 168h: 999ms"},
        {{{"RETENTION", "a week"}},
         "RETENTION must be a duration of at least 1s, e.g. 168h: a week"},
        {{{"MAX_BODY_MEMORY", "0"}},
         "MAX_BODY_MEMORY must be a positive number of bytes, e.g. " + bodyDefault + ": 0"},
        {{{"MAX_BODY_MEMORY", "1MB"}},
         "MAX_BODY_MEMORY must be a positive number of bytes, e.g. " + bodyDefault + ": 1MB"},
        {{{"MAX_BODY_MEMORY", "-1"}},
         "MAX_BODY_MEMORY must be a positive number of bytes, e.g. " + bodyDefault + ": -1"},
        {{{"MAX_BODY_MEMORY", "99999999999999999999999"}},
         "MAX_BODY_MEMORY must be a positive number of bytes, e.g. " + bodyDefault +
             ": 99999999999999999999999"},
        // The first one found is reported, in the order of the start-up checks.
        {{{"MAX_BODY_MEMORY", "0"}, {"RETENTION", "x"}, {"DATABASE_TIMEOUT", "x"}},
         "DATABASE_TIMEOUT must be a duration of at least 1ms, e.g. 30s: x"},
        {{{"MAX_BODY_MEMORY", "0"}, {"RETENTION", "x"}},
         "RETENTION must be a duration of at least 1s, e.g. 168h: x"},
    };
    for (const Case& c : cases) {
        const auto s = readFrom(c.env);
        // Prints the expected message to identify the case that was wrongly accepted. A failure
        // here ends the test, so later cases are not tried.
        ASSERT_FALSE(s) << c.error;
        // Compares the whole message, including the rejected value at its end.
        EXPECT_EQ(s.error(), c.error);
    }
}

TEST(ReadSettings, LeavesTheOtherValuesToTheirUsers) {
    // A connection string is judged when the database is contacted, the port when the server
    // listens, a missing secret after the database steps of the start-up.
    const auto s = readFrom({{"DATABASE_URL", "not a url ==="},
                             {"DATABASE_READ_URL", "not a url either"},
                             {"PORT", "70000"}});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->databaseURL, "not a url ===");
    // 70000 is above 65535, the highest TCP port, yet it comes back unchanged as text.
    EXPECT_EQ(s->port, "70000");
}

}  // namespace
