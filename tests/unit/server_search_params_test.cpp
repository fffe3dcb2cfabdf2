// The search filters read from query strings: what each parameter becomes, and the 400 text
// that names a parameter that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/context.h"
#include "server/query_statements.h"
#include "server/search_params.h"

namespace {

using server::AttributeFilter;
using server::SpanStatus;

// Feeds raw query strings to the readers of search filters and checks the fields they fill in or
// the error text they return. Each reader writes into an object passed by reference and returns an
// empty optional on success, so a case expects either values or a message. The string is stored
// undecoded and without a question mark, which leaves splitting and percent-decoding to the code
// under test.
struct Request {
    http::Context c;
    explicit Request(std::string query) { c.rawQuery_ = std::move(query); }
};

TEST(TraceFilters, ReadFromTheQueryString) {
    struct Case {
        std::string query;
        // Nanoseconds, where an empty optional means no bound. That differs from 0, which
        // min_duration=0 sets as a real bound.
        std::optional<int64_t> min, max;
        SpanStatus status;
        std::string operation;
        std::vector<AttributeFilter> attributes;
    };
    // Worked durations: 250ms is 250'000'000 ns, and 1h30m is 5400 seconds or 5'400'000'000'000
    // ns. Status is read without regard to case, while operation is kept as decoded.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, SpanStatus::kAny, "", {}},
        // Empty values are no filters.
        {"min_duration=&max_duration=&status=&operation=",
         std::nullopt,
         std::nullopt,
         SpanStatus::kAny,
         "",
         {}},
        {"min_duration=250ms&max_duration=1h30m",
         250'000'000,
         5'400'000'000'000,
         SpanStatus::kAny,
         "",
         {}},
        {"min_duration=0&max_duration=1.5s", 0, 1'500'000'000, SpanStatus::kAny, "", {}},
        {"status=error", std::nullopt, std::nullopt, SpanStatus::kError, "", {}},
        {"status=OK", std::nullopt, std::nullopt, SpanStatus::kOk, "", {}},
        {"status=Unset", std::nullopt, std::nullopt, SpanStatus::kUnset, "", {}},
        // The first occurrence counts, as for every single-valued parameter.
        {"status=ok&status=bogus&operation=GET+%2Forders&operation=x",
         std::nullopt,
         std::nullopt,
         SpanStatus::kOk,
         "GET /orders",
         {}},
        // attr.KEY=VALUE repeats; keys and values are percent-decoded.
        {"attr.http.method=GET&service=api&attr.http.status_code=200&attr%2Enote=a%26b+c",
         std::nullopt,
         std::nullopt,
         SpanStatus::kAny,
         "",
         {{"http.method", "GET"}, {"http.status_code", "200"}, {"note", "a&b c"}}},
        {"attr.k=&attr.k=v&attr.k",
         std::nullopt,
         std::nullopt,
         SpanStatus::kAny,
         "",
         {{"k", ""}, {"k", "v"}, {"k", ""}}},
        // Only the exact prefix names an attribute.
        {"attr=x&attrs.k=v&Attr.k=v", std::nullopt, std::nullopt, SpanStatus::kAny, "", {}},
    };
    for (const auto& c : cases) {
        Request r(c.query);
        // A new search per case, so that a filter from one query can't satisfy the next.
        server::TraceSearch search;
        EXPECT_EQ(server::readTraceFilters(r.c, search), std::nullopt) << c.query;
        EXPECT_EQ(search.minDurationNs, c.min) << c.query;
        EXPECT_EQ(search.maxDurationNs, c.max) << c.query;
        EXPECT_EQ(search.status, c.status) << c.query;
        EXPECT_EQ(search.operation, c.operation) << c.query;
        // Compared as a list: the order of the query is kept and a repeated key is not merged, as
        // with the three entries for k.
        EXPECT_EQ(search.attributes, c.attributes) << c.query;
    }
}

TEST(TraceFilters, UnreadableValuesNameTheParameter) {
    const std::string duration = ": must be a duration, e.g. 250ms";
    struct Case {
        std::string query;
        std::string error;
    };
    // A number without a unit and the unit d are refused. 9999999999h would be about 3.6e22 ns,
    // beyond the 9.2e18 an int64_t holds, so it must be reported and not wrap around. The plus
    // sign decodes to a blank, which isn't trimmed, so the status doesn't match. An escaped dot is
    // decoded before the prefix is tested, which makes attr%2E an attribute with an empty key, and
    // one such entry fails the query even after a good one.
    const Case cases[] = {
        {"min_duration=abc", "Invalid min_duration" + duration},
        {"min_duration=250", "Invalid min_duration" + duration},
        {"min_duration=5ms&max_duration=1d", "Invalid max_duration" + duration},
        {"max_duration=9999999999h", "Invalid max_duration" + duration},
        {"status=failed", "Invalid status: must be one of error, ok, unset"},
        {"status=+error", "Invalid status: must be one of error, ok, unset"},
        {"attr.=x", "Invalid attribute filter: use attr.KEY=VALUE"},
        {"attr.ok=1&attr.", "Invalid attribute filter: use attr.KEY=VALUE"},
        {"attr%2E=x", "Invalid attribute filter: use attr.KEY=VALUE"},
    };
    for (const auto& c : cases) {
        Request r(c.query);
        server::TraceSearch search;
        EXPECT_EQ(server::readTraceFilters(r.c, search), c.error) << c.query;
    }
}

TEST(TraceGrouping, OnlyTraceIsAGrouping) {
    struct Case {
        std::string query;
        bool byTrace;
        std::optional<std::string> error;
    };
    // The value is compared exactly, so Trace is refused, unlike the case-blind status.
    const Case cases[] = {
        {"", false, std::nullopt},
        {"group=", false, std::nullopt},
        {"group=trace", true, std::nullopt},
        {"group=service", false, "Invalid group: must be trace"},
        {"group=Trace", false, "Invalid group: must be trace"},
    };
    for (const auto& c : cases) {
        Request r(c.query);
        // Starts from the opposite of the expected value, so a reader that returns success without
        // writing the flag is caught, also for an empty query.
        bool byTrace = !c.byTrace;
        EXPECT_EQ(server::readTraceGrouping(r.c, byTrace), c.error) << c.query;
        // After an error the flag has no promised value, so it is checked on success alone.
        if (!c.error) {
            EXPECT_EQ(byTrace, c.byTrace) << c.query;
        }
    }
}

TEST(LogFilters, TraceIdHostAndAttributes) {
    // The key is everything after the first attr. prefix, so k8s.pod keeps its own dot. The value
    // 93 stays text at this stage; reading it as a number is left to the statement builder.
    Request r("trace_id=4bf9&host=web-1&q=x&attr.k8s.pod=web-1&attr.pct=93");
    server::LogSearch search;
    EXPECT_EQ(server::readLogFilters(r.c, search), std::nullopt);
    EXPECT_EQ(search.traceId, "4bf9");
    EXPECT_EQ(search.host, "web-1");
    EXPECT_EQ(search.attributes,
              (std::vector<AttributeFilter>{{"k8s.pod", "web-1"}, {"pct", "93"}}));

    // The bad attribute is reported although a valid host comes before it. The search is reused
    // here because just the message is compared.
    Request bad("host=h&attr.=1");
    EXPECT_EQ(server::readLogFilters(bad.c, search),
              "Invalid attribute filter: use attr.KEY=VALUE");
}

TEST(DetailAttributes, TrueOrFalse) {
    struct Case {
        std::string query;
        bool with;
        std::optional<std::string> error;
    };
    // The spelling must match exactly, so TRUE and 1 are refused, while an empty value counts as
    // not given.
    const Case cases[] = {
        {"", false, std::nullopt},
        {"attributes=", false, std::nullopt},
        {"attributes=false", false, std::nullopt},
        {"attributes=true", true, std::nullopt},
        {"attributes=1", false, "Invalid attributes: must be true or false"},
        {"attributes=TRUE", false, "Invalid attributes: must be true or false"},
    };
    for (const auto& c : cases) {
        Request r(c.query);
        // Preset to the wrong value, so the default of false has to be written by the reader and
        // can't be left over from the caller.
        bool with = !c.with;
        EXPECT_EQ(server::readDetailAttributes(r.c, with), c.error) << c.query;
        if (!c.error) {
            EXPECT_EQ(with, c.with) << c.query;
        }
    }
}

}  // namespace
