// Statement texts and parameter lists of the searches with optional filters: placeholders
// stay consecutive whatever is left out, and caller values only ever travel as parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "db/database.h"
#include "server/query_statements.h"

namespace {

using server::AssembledStatement;
using server::AttributeFilter;
using server::SpanStatus;
using Values = std::vector<std::optional<std::string>>;

// Builds searches over one fixed time window, hands them to the statement builders and compares
// the SQL and the bound parameters with text written out here. Small helpers make a search with
// known defaults and reduce a parameter list to its optional texts, so that a case states just
// what differs. The long trace statements are put together from shared pieces, and one table of
// span filters feeds both the per-service and the per-trace tests. Most comparisons cover the
// whole statement, so a change in spacing, filter order or placeholder number fails here.
base::Instant at(int64_t unixSeconds) {
    base::Instant t;
    t.unixSeconds = unixSeconds;
    return t;
}

// The window is one hour, 1700003600 - 1700000000 = 3600 seconds, and both ends are inclusive in
// the SQL. In log and trace searches it takes $1 and $2, so the first filter value is $3.
const base::Instant kFrom = at(1700000000);
const base::Instant kTo = at(1700003600);

// Keeps the optional of each value, so a null parameter stays different from an empty string.
// Nothing else of a db::Param is compared.
Values values(const std::vector<db::Param>& params) {
    Values out;
    for (const auto& p : params) out.push_back(p.value);
    return out;
}

// Expected times and integers are encoded by db::Param itself, so the tests don't depend on the
// text form it chooses.
std::optional<std::string> ts(const base::Instant& t) { return db::Param::timestamptz(t).value; }
std::optional<std::string> i64(int64_t i) { return db::Param::int64(i).value; }

// Takes the first list by value and appends to that copy. Nested calls join the window, the filter
// values and the limit in placeholder order.
Values concat(Values a, const Values& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The space, newline and three tabs before FROM are part of the expected text, because the
// statements are compared character by character.
constexpr std::string_view kLogBase =
    "SELECT timestamp, service, host, level, message, source, container_id \n\t\t\t"
    "FROM logs WHERE timestamp >= $1 AND timestamp <= $2";
// The select list expected once withAttributes is set; it has one more column, and the rest must
// stay the same as in kLogBase.
constexpr std::string_view kLogWithAttributesBase =
    "SELECT timestamp, service, host, level, message, source, container_id, attributes \n\t\t\t"
    "FROM logs WHERE timestamp >= $1 AND timestamp <= $2";

// An empty string means the filter is left out. The three texts have the same type, so swapping
// two arguments still compiles; the order is service, level, q.
server::LogSearch logSearch(std::string service, std::string level, std::string q,
                            int64_t limit = 100) {
    server::LogSearch s;
    s.service = std::move(service);
    s.level = std::move(level);
    s.q = std::move(q);
    s.from = kFrom;
    s.to = kTo;
    s.limit = limit;
    return s;
}

// The default limit is 20, not the 100 of logSearch, and the expected parameter lists below rely
// on that number.
server::TraceSearch traceSearch(std::string service = "", int64_t limit = 20) {
    server::TraceSearch s;
    s.service = std::move(service);
    s.from = kFrom;
    s.to = kTo;
    s.limit = limit;
    return s;
}

TEST(LogSearchStatement, FiltersAppendInOrderWithConsecutivePlaceholders) {
    // The tail is what follows the common base, while params is the complete list with the window
    // in front and the limit at the end.
    struct Case {
        std::string service, level, q;
        std::string tail;
        Values params;
    };
    // In the third case the level is left out between two filters: service takes $3, the message
    // $4 and the limit $5, so no number is skipped. The message fragment is wrapped in percent
    // signs inside the parameter, which makes ILIKE match it anywhere in the text.
    const Case cases[] = {
        {"", "", "", " ORDER BY timestamp DESC LIMIT $3", {ts(kFrom), ts(kTo), i64(100)}},
        {"",
         "error",
         "",
         " AND level = $3 ORDER BY timestamp DESC LIMIT $4",
         {ts(kFrom), ts(kTo), "error", i64(100)}},
        {"api",
         "",
         "Timeout",
         " AND service = $3 AND message ILIKE $4 ORDER BY timestamp DESC LIMIT $5",
         {ts(kFrom), ts(kTo), "api", "%Timeout%", i64(100)}},
        {"api",
         "warn",
         "disk",
         " AND service = $3 AND level = $4 AND message ILIKE $5 ORDER BY timestamp DESC LIMIT $6",
         {ts(kFrom), ts(kTo), "api", "warn", "%disk%", i64(100)}},
    };
    for (const auto& c : cases) {
        AssembledStatement s = server::logSearchStatement(logSearch(c.service, c.level, c.q));
        // The base is turned into a std::string first because a string_view can't be joined to a
        // string with +.
        EXPECT_EQ(s.sql, std::string(kLogBase) + c.tail);
        EXPECT_EQ(values(s.params), c.params) << c.tail;
    }
}

TEST(LogSearchStatement, CallerTextNeverEntersTheStatement) {
    // The level is the text $1, which looks like a placeholder, yet it must arrive as the value of
    // $4 and leave the numbering alone. The quotes in the service likewise stay in the value of
    // $3.
    AssembledStatement s =
        server::logSearchStatement(logSearch("x' OR '1'='1", "$1", "50%_\\", -1));
    EXPECT_EQ(s.sql, std::string(kLogBase) +
                         " AND service = $3 AND level = $4 AND message ILIKE $5 ORDER BY "
                         "timestamp DESC LIMIT $6");
    // Wildcards in the fragment are kept as they are; a negative limit is the database's
    // to refuse.
    EXPECT_EQ(values(s.params),
              (Values{ts(kFrom), ts(kTo), "x' OR '1'='1", "$1", "%50%_\\%", i64(-1)}));
}

TEST(LogSearchStatement, TraceHostAndAttributeFilters) {
    // Each case names its own base, since withAttributes changes the select list and not just the
    // conditions.
    struct Case {
        const char* name;
        server::LogSearch search;
        std::string_view base;
        std::string tail;
        Values params;
    };
    // Starts from a search without filters, lets the edit change it by reference and returns it,
    // so that a case can be written as one expression inside the table.
    auto with = [](auto edit) {
        server::LogSearch s = logSearch("", "", "");
        edit(s);
        return s;
    };
    const Case cases[] = {
        {"trace id",
         with([](auto& s) { s.traceId = "4bf92f3577b34da6a3ce929d0e0e4736"; }),
         kLogBase,
         " AND trace_id = $3 ORDER BY timestamp DESC LIMIT $4",
         {ts(kFrom), ts(kTo), "4bf92f3577b34da6a3ce929d0e0e4736", i64(100)}},
        {"everything, in order",
         with([](auto& s) {
             // The order of the conditions comes from the builder, not from these assignments:
             // host is set before traceId but follows it in the SQL. The pod attribute takes one
             // placeholder, $7, while 93 also reads as a number and takes two, $8 for the text and
             // $9 for the number, which puts the limit at $10.
             s.service = "api";
             s.q = "disk";
             s.host = "h1";
             s.traceId = "t";
             s.withAttributes = true;
             s.attributes = {{"k8s.pod", "web-1"}, {"pct", "93"}};
         }),
         kLogWithAttributesBase,
         " AND service = $3 AND message ILIKE $4 AND trace_id = $5 AND host = $6"
         " AND attributes @> $7::jsonb"
         " AND (attributes @> $8::jsonb OR attributes @> $9::jsonb)"
         " ORDER BY timestamp DESC LIMIT $10",
         {ts(kFrom), ts(kTo), "api", "%disk%", "t", "h1", R"({"k8s.pod":"web-1"})",
          R"({"pct":"93"})", R"({"pct":93})", i64(100)}},
        // Without the attributes column no record carries the attribute.
        {"attribute, no attributes column",
         with([](auto& s) {
             // withAttributes stays off here, so the attribute turns into the constant FALSE. That
             // binds no value, and the limit follows the host directly as $4.
             s.host = "h1";
             s.attributes = {{"k", "v"}};
         }),
         kLogBase,
         " AND host = $3 AND FALSE ORDER BY timestamp DESC LIMIT $4",
         {ts(kFrom), ts(kTo), "h1", i64(100)}},
    };
    for (const auto& c : cases) {
        AssembledStatement s = server::logSearchStatement(c.search);
        EXPECT_EQ(s.sql, std::string(c.base) + c.tail) << c.name;
        EXPECT_EQ(values(s.params), c.params) << c.name;
    }
}

// The attribute holds the value as text always, and as the JSON number or boolean the value
// reads as, when it reads as one.
TEST(AttributeMatch, NumbersAndBooleansAlsoMatchAsJson) {
    // The json flag says whether the value must also be matched as a bare JSON value, which costs
    // a second placeholder.
    struct Case {
        std::string value;
        bool json;
    };
    // The accepted numbers follow JSON's grammar: no leading zero, plus sign or blank, and digits
    // on both sides of a decimal point. Booleans count in lower case alone, and null stays plain
    // text although it is valid JSON. The exponent has a limit upwards, since 1e10000 is refused
    // as a number while 1E-9999 is taken.
    const Case cases[] = {
        {"GET", false}, {"200", true},      {"0", true},     {"-1.5e+3", true},
        {"2.50", true}, {"1E-9999", true},  {"true", true},  {"false", true},
        {"", false},    {"True", false},    {"null", false}, {"01", false},
        {"1.", false},  {".5", false},      {"-", false},    {"+1", false},
        {"1e", false},  {"1e10000", false}, {"NaN", false},  {"Infinity", false},
        {" 1", false},  {"0x10", false},    {"1,5", false},  {"--1", false},
        {"{}", false},  {"[1]", false},
    };
    // The window condition of the first pass. The second pass repeats the window inside FILTER
    // clauses, without FROM spans in front, so this text can't match there.
    const std::string where = "FROM spans WHERE start_time >= $1 AND start_time <= $2";
    for (const auto& c : cases) {
        server::TraceSearch search = traceSearch();
        search.attributes = {{"code", c.value}};
        AssembledStatement s = server::traceSearchStatement(search);
        const std::string match = c.json
                                      ? " AND (attributes @> $3::jsonb OR attributes @> $4::jsonb)"
                                      : " AND attributes @> $3::jsonb";
        // Ending the searched text with GROUP BY proves that nothing follows the attribute
        // condition, so a value that is text alone can't have gained an OR branch unnoticed.
        EXPECT_NE(s.sql.find(where + match + " GROUP BY"), std::string::npos) << c.value;
        // Plain joining is enough to write the expected JSON because no value in the table holds a
        // quote or a backslash. For 200 the list is the window, {"code":"200"} as $3, {"code":200}
        // as $4 and the limit.
        Values expected{ts(kFrom), ts(kTo), R"({"code":")" + c.value + "\"}"};
        // The number is carried over as it was typed: 2.50 stays 2.50 and is not shortened to 2.5.
        if (c.json) expected.push_back(R"({"code":)" + c.value + "}");
        expected.push_back(i64(20));
        EXPECT_EQ(values(s.params), expected) << c.value;
    }
}

// Key and value are written as JSON texts of the parameter, escaped as JSON.
TEST(AttributeMatch, KeysAndValuesAreEscapedInsideTheParameter) {
    server::TraceSearch search = traceSearch();
    search.attributes = {{"a\"b", "x' OR '1'='1 <\\>"}};
    AssembledStatement s = server::traceSearchStatement(search);
    EXPECT_NE(s.sql.find(" AND attributes @> $3::jsonb GROUP BY"), std::string::npos);
    EXPECT_EQ(values(s.params),
              (Values{ts(kFrom), ts(kTo), R"({"a\"b":"x' OR '1'='1 \u003c\\\u003e"})", i64(20)}));
}

// The per-service search over the spans that meet `conditions` (in both passes), limited by
// placeholder `limit`.
std::string traceSearchText(const std::string& conditions, const std::string& limit) {
    // The second pass reads the spans of a picked trace by trace_id alone, so the window and the
    // filters have to be repeated on each aggregate. Without them, spans outside the search would
    // change the first start and the longest duration. The same placeholders are used again, so
    // each value is bound once.
    const std::string matching =
        " FILTER (WHERE start_time >= $1 AND start_time <= $2" + conditions + ")";
    // The newest `limit` traces set a floor, the earliest of their first starts, and every trace
    // with a matching span at or after it is picked. With limit 2 and first starts 10, 20 and 30
    // the floor is 20, and the trace from 10 stays in if its last start is 20 or later, because
    // one of its service and operation groups may begin that late. Traces that end below the floor
    // can't reach the first `limit` rows.
    return "WITH traces AS MATERIALIZED (SELECT trace_id, MIN(start_time) AS first_start, "
           "MAX(start_time) AS last_start\nFROM spans WHERE start_time >= $1 AND start_time <= $2" +
           conditions +
           " GROUP BY trace_id),\npicked AS (SELECT trace_id FROM traces WHERE last_start BETWEEN "
           "(SELECT MIN(first_start) FROM (SELECT first_start FROM traces ORDER BY first_start "
           "DESC LIMIT " +
           limit +
           ") newest) AND $2)\nSELECT picked.trace_id, g.service, g.operation, g.first_start, "
           "g.longest FROM picked CROSS JOIN LATERAL (SELECT service, operation, MIN(start_time)" +
           matching + " AS first_start, MAX(duration_ns)" + matching +
           " AS longest FROM spans WHERE trace_id = picked.trace_id GROUP BY service, operation "
           "HAVING COUNT(*)" +
           matching +
           " > 0) g\nORDER BY g.first_start DESC, picked.trace_id, g.service, "
           "g.operation LIMIT " +
           limit;
}

TEST(TraceSearchStatement, ServiceFilterShiftsTheLimitPlaceholder) {
    AssembledStatement all = server::traceSearchStatement(traceSearch("", 20));
    EXPECT_EQ(all.sql, traceSearchText("", "$3"));
    EXPECT_EQ(values(all.params), (Values{ts(kFrom), ts(kTo), i64(20)}));

    // A limit of 0 is bound like any other number and not read as a missing one. The service takes
    // $3 and moves the limit to $4 in both places where it is used.
    AssembledStatement one = server::traceSearchStatement(traceSearch("checkout", 0));
    EXPECT_EQ(one.sql, traceSearchText(" AND service = $3", "$4"));
    EXPECT_EQ(values(one.params), (Values{ts(kFrom), ts(kTo), "checkout", i64(0)}));
}

// Span filters as the per-service search and the per-trace picking both write them.
struct SpanFilterCase {
    const char* name;
    // A complete search built on traceSearch(), so both tests that use the table expect 20 as the
    // final parameter.
    server::TraceSearch search;
    std::string conditions;  // after the window
    Values params;           // after the window
};

// The status cases have empty parameter lists: their conditions are constant text, so the limit
// placeholder doesn't move. Unset also covers a NULL or empty status_code, and the comparisons go
// through lower() so that stored upper or mixed case matches too.
std::vector<SpanFilterCase> spanFilterCases() {
    auto with = [](auto edit) {
        server::TraceSearch s = traceSearch();
        edit(s);
        return s;
    };
    return {
        {"status error",
         with([](auto& s) { s.status = SpanStatus::kError; }),
         " AND lower(status_code) = 'error'",
         {}},
        {"status ok",
         with([](auto& s) { s.status = SpanStatus::kOk; }),
         " AND lower(status_code) = 'ok'",
         {}},
        {"status unset",
         with([](auto& s) { s.status = SpanStatus::kUnset; }),
         " AND (status_code IS NULL OR status_code = '' OR lower(status_code) = 'unset')",
         {}},
        {"operation",
         with([](auto& s) { s.operation = "GET /orders"; }),
         " AND operation = $3",
         {"GET /orders"}},
        {"every filter, in order",
         with([](auto& s) {
             // Five values are bound, $3 to $7, because the status adds none and the attribute
             // value 2 adds both a text and a number. The limit is then $8.
             s.service = "api";
             s.operation = "op";
             s.status = SpanStatus::kError;
             s.attributes = {{"http.method", "GET"}, {"retries", "2"}};
         }),
         " AND service = $3 AND operation = $4 AND lower(status_code) = 'error'"
         " AND attributes @> $5::jsonb AND (attributes @> $6::jsonb OR attributes @> $7::jsonb)",
         {"api", "op", R"({"http.method":"GET"})", R"({"retries":"2"})", R"({"retries":2})"}},
    };
}

TEST(TraceSearchStatement, SpanFiltersNarrowTheRowsGrouped) {
    for (const auto& c : spanFilterCases()) {
        AssembledStatement s = server::traceSearchStatement(c.search);
        // Two window parameters come first and the limit comes after the filters, hence the count
        // plus 3: $3 with no filter values, $8 with five.
        const std::string limit = "$" + std::to_string(c.params.size() + 3);
        EXPECT_EQ(s.sql, traceSearchText(c.conditions, limit)) << c.name;
        EXPECT_EQ(values(s.params), concat(concat({ts(kFrom), ts(kTo)}, c.params), {i64(20)}))
            << c.name;
    }

    // Duration bounds apply to each span.
    server::TraceSearch slow = traceSearch("api");
    // The bounds are in nanoseconds, so this one is 250 ms. A bound of -1 is still a bound and is
    // passed on as given; leaving one out takes an empty optional.
    slow.minDurationNs = 250'000'000;
    slow.maxDurationNs = -1;
    AssembledStatement s = server::traceSearchStatement(slow);
    EXPECT_EQ(s.sql, traceSearchText(
                         " AND service = $3 AND duration_ns >= $4 AND duration_ns <= $5", "$6"));
    EXPECT_EQ(values(s.params),
              (Values{ts(kFrom), ts(kTo), "api", i64(250'000'000), i64(-1), i64(20)}));
}

// A filter whose value decides which index answers it best makes the statement planned with
// its values; the window alone, a service, a level or a host keeps it prepared.
TEST(SearchPlanning, ValueDependentFiltersPlanWithTheirValues) {
    // The edit is a plain function pointer, so the lambdas in the table can't capture anything.
    struct LogCase {
        const char* name;
        void (*edit)(server::LogSearch&);
        bool planWithValues;
    };
    // One value-dependent filter is enough to set the flag: host with level stays prepared, host
    // with q does not.
    const LogCase logCases[] = {
        {"window only", [](server::LogSearch&) {}, false},
        {"service and level",
         [](server::LogSearch& s) {
             s.service = "api";
             s.level = "ERROR";
         },
         false},
        {"q", [](server::LogSearch& s) { s.q = "deadlock"; }, true},
        {"trace_id", [](server::LogSearch& s) { s.traceId = "abc"; }, true},
        {"host and level",
         [](server::LogSearch& s) {
             s.host = "web-1";
             s.level = "INFO";
         },
         false},
        {"host and q",
         [](server::LogSearch& s) {
             s.host = "web-1";
             s.q = "timeout";
         },
         true},
        {"attribute",
         [](server::LogSearch& s) {
             // Without this the attribute filter would turn into a constant FALSE, and the case
             // would no longer cover a real attribute condition.
             s.withAttributes = true;
             s.attributes = {{"k", "v"}};
         },
         true},
    };
    for (const LogCase& c : logCases) {
        // A new search for each case keeps the edits from adding up.
        server::LogSearch search = logSearch("", "", "");
        c.edit(search);
        EXPECT_EQ(server::logSearchStatement(search).planWithValues, c.planWithValues) << c.name;
    }

    struct TraceCase {
        const char* name;
        void (*edit)(server::TraceSearch&);
        bool planWithValues;
    };
    // Status sets the flag even though its value is written into the SQL as constant text and
    // binds no parameter.
    const TraceCase traceCases[] = {
        {"window only", [](server::TraceSearch&) {}, false},
        {"service", [](server::TraceSearch& s) { s.service = "api"; }, false},
        {"operation", [](server::TraceSearch& s) { s.operation = "GET /"; }, true},
        {"status", [](server::TraceSearch& s) { s.status = SpanStatus::kError; }, true},
        {"min_duration", [](server::TraceSearch& s) { s.minDurationNs = 1; }, true},
        {"max_duration", [](server::TraceSearch& s) { s.maxDurationNs = 1; }, true},
        {"attribute",
         [](server::TraceSearch& s) {
             s.attributes = {{"k", "v"}};
         },
         true},
    };
    for (const TraceCase& c : traceCases) {
        server::TraceSearch search = traceSearch();
        c.edit(search);
        EXPECT_EQ(server::traceSearchStatement(search).planWithValues, c.planWithValues) << c.name;
        // The per-trace form reads few traces through whichever index suits the window.
        EXPECT_TRUE(server::traceGroupStatement(search).planWithValues) << c.name;
    }
}

// The parenthesis stays open here and is closed at the start of kSummaries, so the filters,
// grouping, order and limit of the picking step fit between the two.
const std::string kPickFrom =
    "WITH picked AS (SELECT trace_id FROM spans WHERE start_time >= $1 AND start_time <= $2";
// The first array element names the trace after its root span: the test for a non-empty parent is
// false for a root, and false sorts before true. Without a root the earliest span is taken, with
// span_id settling ties. The join has no window condition, so the counts and times cover all
// stored spans of a picked trace.
const std::string kSummaries =
    ")\nSELECT trace_id, "
    "(array_agg(service ORDER BY COALESCE(parent_span_id, '') <> '', start_time, span_id))[1], "
    "(array_agg(operation ORDER BY COALESCE(parent_span_id, '') <> '', start_time, span_id))[1], "
    "MIN(start_time), MAX(end_time), COUNT(*), COUNT(*) FILTER (WHERE lower(status_code) = "
    "'error'), to_jsonb(array_agg(DISTINCT service ORDER BY service))\n"
    "FROM picked JOIN spans USING (trace_id) GROUP BY trace_id";
// Needed twice: inside picked it decides which traces survive the limit, and at the end it orders
// the rows, since a join with grouping keeps no order. The trace_id makes the order of traces with
// equal starts repeatable.
const std::string kNewestFirst = " ORDER BY MIN(start_time) DESC, trace_id";

TEST(TraceGroupStatement, PicksLimitedTraceIdsThenSumsUpTheirSpans) {
    AssembledStatement all = server::traceGroupStatement(traceSearch("", 20));
    EXPECT_EQ(all.sql, kPickFrom + " GROUP BY trace_id" + kNewestFirst + " LIMIT $3" + kSummaries +
                           kNewestFirst);
    EXPECT_EQ(values(all.params), (Values{ts(kFrom), ts(kTo), i64(20)}));

    // The conditions stand in the WHERE of the picking step, so a single span has to meet all of
    // them. The summary after it must not repeat them, or it would count just the matching spans.
    for (const auto& c : spanFilterCases()) {
        AssembledStatement s = server::traceGroupStatement(c.search);
        const std::string limit = "$" + std::to_string(c.params.size() + 3);
        EXPECT_EQ(s.sql, kPickFrom + c.conditions + " GROUP BY trace_id" + kNewestFirst +
                             " LIMIT " + limit + kSummaries + kNewestFirst)
            << c.name;
        EXPECT_EQ(values(s.params), concat(concat({ts(kFrom), ts(kTo)}, c.params), {i64(20)}))
            << c.name;
    }
}

// With duration bounds, every span of the window counts for the extent; the filters then
// must hold for one span (bool_or), and the bounds hold again for the whole trace.
TEST(TraceGroupStatement, DurationBoundsApplyToTheTrace) {
    // The time from the earliest start to the latest end, not a sum of span durations. EPOCH gives
    // seconds, and the factor of 1000000000 brings them to the nanoseconds of the bounds.
    const std::string extent = "EXTRACT(EPOCH FROM MAX(end_time) - MIN(start_time)) * 1000000000";
    struct Case {
        const char* name;
        std::optional<int64_t> min, max;
        bool errorsOnly;
        // The text between the grouping and the bounds is kept apart from the bounds because the
        // second HAVING repeats the bounds without it. The leading TRUE in the bool_or lets every
        // filter follow with the same AND in front.
        std::string having;
        std::string bounds;
        Values params;
    };
    const Case cases[] = {
        {"min",
         1'000'000'000,
         std::nullopt,
         false,
         " HAVING ",
         extent + " >= $3",
         {i64(1'000'000'000), i64(20)}},
        {"max", std::nullopt, 5, false, " HAVING ", extent + " <= $3", {i64(5), i64(20)}},
        {"both, with a span filter",
         1,
         2,
         true,
         " HAVING bool_or(TRUE AND service = $3 AND lower(status_code) = 'error') AND ",
         extent + " >= $4 AND " + extent + " <= $5",
         {"api", i64(1), i64(2), i64(20)}},
    };
    for (const auto& c : cases) {
        server::TraceSearch search = traceSearch(c.errorsOnly ? "api" : "");
        if (c.errorsOnly) search.status = SpanStatus::kError;
        search.minDurationNs = c.min;
        search.maxDurationNs = c.max;
        AssembledStatement s = server::traceGroupStatement(search);
        // The parameter list of these cases already includes the limit, so the offset is 2 here
        // and not 3: four values in the last case give $6.
        const std::string limit = "$" + std::to_string(c.params.size() + 2);
        // The first HAVING measures the spans inside the window, the second the whole trace. A
        // trace reaching past the window can pass the first and still break a maximum, so both are
        // needed, and both use the same placeholders.
        EXPECT_EQ(s.sql, kPickFrom + " GROUP BY trace_id" + c.having + c.bounds + kNewestFirst +
                             " LIMIT " + limit + kSummaries + " HAVING " + c.bounds + kNewestFirst)
            << c.name;
        EXPECT_EQ(values(s.params), concat({ts(kFrom), ts(kTo)}, c.params)) << c.name;
    }
}

TEST(AlertListStatement, StatusIsBoundAndLimitIsWrittenAsAnInteger) {
    const std::string base =
        "SELECT id, name, severity, service, host, message, status, fired_at, resolved_at "
        "FROM alerts";

    // An empty status leaves out the WHERE and binds nothing, so the parameter list is empty.
    AssembledStatement all = server::alertListStatement("", 50);
    EXPECT_EQ(all.sql, base + " ORDER BY fired_at DESC LIMIT 50");
    EXPECT_TRUE(all.params.empty());

    // The quote and the comment dashes remain inside the value of $1. The limit can stand in the
    // text because an int64_t yields nothing but digits and a sign.
    AssembledStatement firing = server::alertListStatement("firing' --", -5);
    EXPECT_EQ(firing.sql, base + " WHERE status = $1 ORDER BY fired_at DESC LIMIT -5");
    EXPECT_EQ(values(firing.params), (Values{"firing' --"}));

    // The smallest int64_t has no positive counterpart, so code that wrote a minus sign and then
    // the negated number would overflow here.
    EXPECT_EQ(server::alertListStatement("", std::numeric_limits<int64_t>::min()).sql,
              base + " ORDER BY fired_at DESC LIMIT -9223372036854775808");
}

}  // namespace
