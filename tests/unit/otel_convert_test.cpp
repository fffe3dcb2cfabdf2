// OTLP request decoding and conversion into span records: service names, IDs, nanosecond
// texts, durations, status and kind names, attribute values, scope and events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/writer.h"
#include "otel/otlp_convert.h"
#include "otel/otlp_request.h"

namespace otel {
namespace {

// A zone with a half-hour offset and no daylight saving, so that event times show that they
// carry the local offset; set before anything asks for a local time.
const bool kZoneSet = [] {
    // POSIX counts offsets west of Greenwich as positive, so -5:30 means five and a half hours
    // ahead of UTC, shown as +05:30 in the expected times.
    setenv("TZ", "XST-5:30", 1);
    // Makes the C library take up the new TZ value.
    tzset();
    return true;
}();

// A DecodeError is true when decoding failed, and *err is then its text. EXPECT is used because
// the fatal ASSERT macros cannot stand in a function that returns a value; after a failure the
// caller still gets whatever was decoded.
ExportTraceServiceRequest decoded(const std::string& body) {
    ExportTraceServiceRequest request;
    const json::DecodeError err = json::decode(body, request);
    EXPECT_FALSE(err) << *err << "\nbody: " << body;
    return request;
}

// One resource with the given attributes and one span with the given fields.
std::vector<InternalSpan> convertOne(const std::string& resourceAttributes,
                                     const std::string& spanFields,
                                     const std::string& scope = "{}") {
    // The pieces are pasted in as JSON text. resourceAttributes and scope are whole values, so
    // "null" is possible, while spanFields goes between the braces of the span and must bring its
    // own commas, with none at the end.
    return convertOTLPToInternal(decoded(R"({"resourceSpans":[{"resource":{"attributes":)" +
                                         resourceAttributes + R"(},"scopeSpans":[{"scope":)" +
                                         scope + R"(,"spans":[{)" + spanFields + "}]}]}]}"));
}

// "none" stands for an absent map. It is not valid JSON, so it cannot be confused with written
// attributes such as {}.
std::string attributesText(const InternalSpan& span) {
    return span.Attributes ? json::write(json::Value(*span.Attributes)) : "none";
}

// The first attribute whose key is exactly service.name decides, even if its value is of no use: a
// boolean there gives an empty name, and a later text entry is not consulted. "unknown" is for
// requests where the key is missing. An empty stringValue falls through to intValue, hence "7".
TEST(OtelConvert, ServiceNameFromResourceAttributes) {
    struct Case {
        const char* attributes;
        const char* service;
    } cases[] = {
        {"[]", "unknown"},
        {"null", "unknown"},
        {R"([{"key":"host.name","value":{"stringValue":"web-1"}}])", "unknown"},
        {R"([{"key":"Service.Name","value":{"stringValue":"checkout"}}])", "unknown"},
        {R"([{"key":"service.name","value":{"stringValue":"checkout"}}])", "checkout"},
        {R"([{"key":"service.name","value":{"intValue":"42"}}])", "42"},
        {R"([{"key":"service.name","value":{"intValue":42}}])", "42"},
        {R"([{"key":"service.name","value":{"stringValue":"", "intValue":"7"}}])", "7"},
        {R"([{"key":"service.name","value":{"boolValue":true}}])", ""},
        {R"([{"key":"service.name","value":{}}])", ""},
        {R"([{"key":"service.name","value":{"stringValue":"first"}},
             {"key":"service.name","value":{"stringValue":"second"}}])",
         "first"},
        {R"([{"key":"service.name","value":{"boolValue":true}},
             {"key":"service.name","value":{"stringValue":"second"}}])",
         ""},
    };
    for (const Case& c : cases) {
        const auto spans = convertOne(c.attributes, R"("name":"op")");
        // Fatal on purpose, since the next line indexes the first span.
        ASSERT_EQ(spans.size(), 1u) << c.attributes;
        EXPECT_EQ(spans[0].Service, c.service) << c.attributes;
    }
}

// Spans come out in document order, each with the service of its own resource. The second entry
// has no resource and falls back to "unknown"; the third has a service but no spans, so "c" does
// not appear.
TEST(OtelConvert, RequestOrderAcrossResourcesAndScopes) {
    const auto spans = convertOTLPToInternal(decoded(R"({"resourceSpans":[
        {"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"a"}}]},
         "scopeSpans":[{"spans":[{"name":"a1"},{"name":"a2"}]},{"spans":[{"name":"a3"}]}]},
        {"scopeSpans":[{"spans":[{"name":"b1"}]}]},
        {"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"c"}}]}}]})"));
    std::vector<std::string> seen;
    for (const auto& s : spans) seen.push_back(s.Service + "/" + s.Operation);
    EXPECT_EQ(seen, (std::vector<std::string>{"a/a1", "a/a2", "a/a3", "unknown/b1"}));
}

// Trimming and lower-casing are all that happens to an ID. Neither its length nor its characters
// are checked, so "not-hex!" passes through unchanged.
TEST(OtelConvert, IdsAreTrimmedAndLowerCased) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"5B8EFFF798038103D269B633813FC60C", "5b8efff798038103d269b633813fc60c"},
        {"  EEE19B7EC3C1B174\t\n", "eee19b7ec3c1b174"},
        {"\u00a0\u2003AbC\u3000", "abc"},  // Unicode white space, not only ASCII
        {"ÄÖ-İ", "äö-i"},                  // simple mapping: İ becomes a plain i
        {"a b", "a b"},                    // inner blanks stay
        {"not-hex!", "not-hex!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalizeTraceID(c.in), c.out) << c.in;
        EXPECT_EQ(normalizeSpanID(c.in), c.out) << c.in;
    }
    // The same treatment must reach all three ID fields in a conversion, and an empty parent stays
    // empty.
    const auto spans = convertOne("[]", R"("traceId":" ABCD ","spanId":"EF01 ","parentSpanId":"")");
    EXPECT_EQ(spans[0].TraceID, "abcd");
    EXPECT_EQ(spans[0].SpanID, "ef01");
    EXPECT_EQ(spans[0].ParentSpanID, "");
}

TEST(OtelConvert, NanosecondTexts) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Digits are collected and everything else is skipped, so "1.5e9" reads as 159 and "-5" as 5.
    // The value wraps modulo 2^64 and is then taken as signed: 99999999999999999999 less five
    // times 2^64 leaves 7766279631452241919. The literal with \xff is split in two because a hex
    // escape would otherwise swallow the following 2.
    struct Case {
        const char* text;
        int64_t nanos;
    } cases[] = {
        {"0", 0},
        {"000", 0},
        {"abc", 0},
        {"1700000000123456789", 1700000000123456789},
        {"1.5e9", 159},
        {"-5", 5},
        {" 1 2 ", 12},
        {"1\xff"
         "2",
         12},  // an invalid byte is skipped like any other
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", kMin},  // one past the maximum wraps to the minimum
        {"18446744073709551616", 0},    // 2^64 wraps to zero
        {"18446744073709551617", 1},
        {"99999999999999999999", 7766279631452241919},
    };
    for (const Case& c : cases) {
        const base::Instant t = parseNanoTimestamp(c.text);
        EXPECT_EQ(t, base::Instant::fromUnixNanos(c.nanos)) << c.text;
        // The offset is checked separately: 5 * 3600 + 1800 is 19800 seconds, the zone set at the
        // top.
        EXPECT_EQ(t.offsetSeconds, 5 * 3600 + 1800) << c.text;
    }
    // Empty text is not the same as zero. "" gives the zero instant in year 1, written with Z,
    // while "000" gives the 1970 epoch in local time.
    EXPECT_TRUE(parseNanoTimestamp("").isZero());
    EXPECT_EQ(base::formatRFC3339(parseNanoTimestamp("")), "0001-01-01T00:00:00Z");
    // 159 nanoseconds after the epoch, which is 05:30 in the test zone.
    EXPECT_EQ(base::formatRFC3339(parseNanoTimestamp("1.5e9")),
              "1970-01-01T05:30:00.000000159+05:30");
}

// A difference that does not fit into int64_t nanoseconds, about 292 years either way, stops at
// the limit instead of wrapping. In the last row the start has already wrapped to the minimum
// while parsing, so maximum minus minimum overflows and gives kMax. A negative duration that fits
// is kept as it is.
TEST(OtelConvert, DurationIsEndMinusStartClamped) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* start;
        const char* end;
        int64_t duration;
    } cases[] = {
        {"1000", "3500", 2500},
        {"3500", "1000", -2500},
        {"", "", 0},
        {"", "1700000000000000000", kMax},  // from year 1 to 2023 does not fit
        {"0", "", kMin},
        {"-1000000000", "1000000000", 0},  // the sign is not a digit
        {"9223372036854775808", "9223372036854775807", kMax},
    };
    for (const Case& c : cases) {
        // Both times are sent as quoted JSON strings, since a bare number in these fields fails to
        // decode.
        const auto spans = convertOne("[]", std::string(R"("startTimeUnixNano":")") + c.start +
                                                R"(","endTimeUnixNano":")" + c.end + "\"");
        EXPECT_EQ(spans[0].DurationNs, c.duration) << c.start << " .. " << c.end;
    }
}

// The two fallbacks differ. A status code other than 1 or 2 becomes UNSET, but a kind outside 0 to
// 5 becomes INTERNAL, and UNSPECIFIED is what a missing, null or zero kind gives.
TEST(OtelConvert, StatusAndKindNames) {
    struct Case {
        const char* fields;
        const char* status;
        const char* kind;
    } cases[] = {
        {"", "UNSET", "UNSPECIFIED"},
        {R"("kind":null,"status":null)", "UNSET", "UNSPECIFIED"},
        {R"("kind":0,"status":{"code":0})", "UNSET", "UNSPECIFIED"},
        {R"("kind":1,"status":{"code":1})", "OK", "INTERNAL"},
        {R"("kind":2,"status":{"code":2})", "ERROR", "SERVER"},
        {R"("kind":3,"status":{"code":3})", "UNSET", "CLIENT"},
        {R"("kind":4,"status":{"code":-1})", "UNSET", "PRODUCER"},
        {R"("kind":5,"status":{"code":2147483647})", "UNSET", "CONSUMER"},
        {R"("kind":6)", "UNSET", "INTERNAL"},
        {R"("kind":9)", "UNSET", "INTERNAL"},
        {R"("kind":-1)", "UNSET", "INTERNAL"},
    };
    for (const Case& c : cases) {
        // The comma is added when there are fields to follow, because a trailing comma would make
        // the body invalid JSON in the first row.
        const auto spans =
            convertOne("[]", std::string(R"("name":"op")") + (*c.fields ? "," : "") + c.fields);
        EXPECT_EQ(spans[0].StatusCode, c.status) << c.fields;
        EXPECT_EQ(spans[0].Kind, c.kind) << c.fields;
    }
    // The message is stored as received; escaping of < and > belongs to the JSON writer, not to
    // the conversion.
    const auto spans = convertOne("[]", R"("status":{"code":2,"message":"boom <x>"})");
    EXPECT_EQ(spans[0].StatusMsg, "boom <x>");
}

// When several members are set, text wins over integer, integer over double, and double over
// boolean. Zero values count as not set, so "", 0.0 and false all end up as null. An integer is
// kept as text, which is why 0 survives as "0" while a double 0 does not. Array elements follow
// the same rules, and an array without elements is null.
TEST(OtelConvert, AttributeValues) {
    struct Case {
        const char* value;
        const char* json;
    } cases[] = {
        {R"({"stringValue":"GET"})", R"("GET")"},
        {R"({"intValue":"42"})", R"("42")"},  // stays text
        {R"({"intValue":"-9223372036854775808"})", R"("-9223372036854775808")"},
        {R"({"intValue":"12abc"})", R"("12abc")"},  // the text is not checked
        // A plain number is read as well (the JavaScript exporter sends one), still as text.
        {R"({"intValue":200})", R"("200")"},
        {R"({"intValue":-9223372036854775808})", R"("-9223372036854775808")"},
        {R"({"intValue":0})", R"("0")"},
        {R"({"intValue":null})", "null"},
        {R"({"doubleValue":1.5})", "1.5"},
        {R"({"doubleValue":3})", "3"},
        {R"({"doubleValue":0})", "null"},
        {R"({"boolValue":true})", "true"},
        {R"({"boolValue":false})", "null"},
        {R"({"stringValue":""})", "null"},
        {R"({})", "null"},
        {R"(null)", "null"},
        {R"({"kvlistValue":{"values":[]}})", "null"},
        {R"({"bytesValue":"AAEC"})", "null"},
        {R"({"stringValue":"s","intValue":"1","boolValue":true})", R"("s")"},
        {R"({"intValue":"1","doubleValue":2.5})", R"("1")"},
        {R"({"doubleValue":2.5,"boolValue":true})", "2.5"},
        {R"({"arrayValue":null})", "null"},
        {R"({"arrayValue":{}})", "null"},
        {R"({"arrayValue":{"values":[]}})", "null"},
        {R"({"arrayValue":{"values":[{"stringValue":"a"},{"intValue":"2"},{"doubleValue":0.25},
            {"boolValue":false},{"arrayValue":{"values":[{"boolValue":true}]}},
            {"arrayValue":{"values":[]}}]}})",
         R"(["a","2",0.25,null,[true],null])"},
    };
    for (const Case& c : cases) {
        const auto spans =
            convertOne("[]", std::string(R"("attributes":[{"key":"k","value":)") + c.value + "}]");
        // The key must stay in the map even when its value converts to null, so the whole object
        // is compared.
        EXPECT_EQ(attributesText(spans[0]), std::string(R"({"k":)") + c.json + "}") << c.value;
    }
}

TEST(OtelConvert, AttributeMaps) {
    // No attributes means no map at all, not an empty one, which is what makes the "none" results
    // below possible.
    EXPECT_FALSE(convertAttributes({}));
    // A repeated key keeps its last value; an empty key is a key like any other.
    const auto spans = convertOne("[]", R"("attributes":[
        {"key":"http.method","value":{"stringValue":"GET"}},
        {"key":"","value":{"stringValue":"blank"}},
        {"key":"http.method","value":{"stringValue":"POST"}}])");
    // The writer sorts the keys, so the empty key comes first.
    EXPECT_EQ(attributesText(spans[0]), R"({"":"blank","http.method":"POST"})");
    EXPECT_EQ(attributesText(convertOne("[]", R"("name":"op")")[0]), "none");
    EXPECT_EQ(attributesText(convertOne("[]", R"("attributes":[])")[0]), "none");
}

// The scope is added to the attributes of the span and replaces entries with the same keys. An
// empty scope name suppresses the version too, as the second row shows. A scope without a version
// leaves the span's own otel.library.version alone, giving "own" in the last row.
TEST(OtelConvert, ScopeNameAndVersion) {
    struct Case {
        const char* scope;
        const char* spanAttributes;
        const char* json;
    } cases[] = {
        {"{}", "[]", "none"},
        {R"({"name":"","version":"1.0"})", "[]", "none"},
        {R"({"name":"lib"})", "[]", R"({"otel.library.name":"lib"})"},
        {R"({"name":"lib","version":"1.2.3"})", "[]",
         R"({"otel.library.name":"lib","otel.library.version":"1.2.3"})"},
        {R"({"name":"lib","version":"2"})",
         R"([{"key":"otel.library.name","value":{"stringValue":"mine"}},
             {"key":"otel.library.version","value":{"stringValue":"old"}},
             {"key":"a","value":{"boolValue":true}}])",
         R"({"a":true,"otel.library.name":"lib","otel.library.version":"2"})"},
        {R"({"name":"lib"})", R"([{"key":"otel.library.version","value":{"stringValue":"own"}}])",
         R"({"otel.library.name":"lib","otel.library.version":"own"})"},
    };
    for (const Case& c : cases) {
        const auto spans =
            convertOne("[]", std::string(R"("attributes":)") + c.spanAttributes, c.scope);
        EXPECT_EQ(attributesText(spans[0]), c.json) << c.scope << " " << c.spanAttributes;
    }
}

TEST(OtelConvert, EventsAreListedUnderSpanEvents) {
    // Three sources compete for one map: the span's attributes, the scope and the events. The
    // events must win over an attribute that is itself called span.events, so "replaced" may not
    // appear in the result.
    const auto spans = convertOne("[]", R"("attributes":[
            {"key":"span.events","value":{"stringValue":"replaced"}}],
        "events":[
            {"name":"cache miss","timeUnixNano":"1700000000000000001",
             "attributes":[{"key":"key","value":{"stringValue":"u:1"}},
                           {"key":"hit","value":{"boolValue":false}}]},
            {"timeUnixNano":"","attributes":[]},
            {"name":"retry","timeUnixNano":"0"}])",
                                  R"({"name":"lib"})");
    // An event with missing or empty attributes has no "attributes" key, while name and time are
    // written even when they were not sent or empty. The second event has an empty time text and
    // gets year 1; the third has "0" and gets the epoch.
    EXPECT_EQ(attributesText(spans[0]),
              R"({"otel.library.name":"lib","span.events":[)"
              R"({"attributes":{"hit":null,"key":"u:1"},"name":"cache miss",)"
              R"("time":"2023-11-15T03:43:20.000000001+05:30"},)"
              R"({"name":"","time":"0001-01-01T00:00:00Z"},)"
              R"({"name":"retry","time":"1970-01-01T05:30:00+05:30"}]})");
    // Unlike convertAttributes, which returns an absent map, no events give an empty list.
    EXPECT_TRUE(convertEvents({}).empty());
}

// Carries extra members such as traceState, flags, links and schemaUrl, which must neither fail
// the decoding nor turn up in the attributes. The resource's host.name is not copied to the span
// either.
TEST(OtelConvert, SpanFieldsFromARealisticExport) {
    const auto spans = convertOTLPToInternal(decoded(R"({"resourceSpans":[{
        "resource":{"attributes":[{"key":"service.name","value":{"stringValue":"cart"}},
                                  {"key":"host.name","value":{"stringValue":"h1"}}],
                    "droppedAttributesCount":0},
        "scopeSpans":[{"scope":{"name":"tracer","version":"0.1","attributes":[]},
          "spans":[{"traceId":"0AF7651916CD43DD8448EB211C80319C","spanId":"B7AD6B7169203331",
                    "parentSpanId":"00F067AA0BA902B7","name":"GET /cart","kind":2,
                    "startTimeUnixNano":"1700000000000000000",
                    "endTimeUnixNano":"1700000000250000000",
                    "traceState":"","flags":1,"links":[],"droppedEventsCount":0,
                    "status":{"code":1,"message":""}}],
          "schemaUrl":""}]}]})"));
    ASSERT_EQ(spans.size(), 1u);
    // A reference into the vector, valid as long as spans is neither changed nor destroyed.
    const InternalSpan& s = spans[0];
    EXPECT_EQ(s.TraceID, "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(s.SpanID, "b7ad6b7169203331");
    EXPECT_EQ(s.ParentSpanID, "00f067aa0ba902b7");
    EXPECT_EQ(s.Service, "cart");
    EXPECT_EQ(s.Operation, "GET /cart");
    EXPECT_EQ(s.StartTime, base::Instant::fromUnixNanos(1700000000000000000));
    EXPECT_EQ(s.EndTime, base::Instant::fromUnixNanos(1700000000250000000));
    // 1700000000250000000 - 1700000000000000000 is 250000000 ns, a quarter of a second.
    EXPECT_EQ(s.DurationNs, 250000000);
    EXPECT_EQ(s.StatusCode, "OK");
    EXPECT_EQ(s.StatusMsg, "");
    EXPECT_EQ(s.Kind, "SERVER");
    // The span sent no attributes of its own, so the map exists because of the scope alone.
    EXPECT_EQ(attributesText(s), R"({"otel.library.name":"tracer","otel.library.version":"0.1"})");
}

TEST(OtelConvert, BodiesWithoutSpans) {
    // Each body decodes without an error and simply yields nothing. The snake_case one does
    // contain a span, but an underscore is more than a difference in letter case, so its keys do
    // not match.
    for (const char* body :
         {"{}", "null", R"({"resourceSpans":null})",
          R"({"resourceSpans":[{"resource":{},"scopeSpans":[{"spans":[]}]}]})",
          R"({"resource_spans":[{"scope_spans":[{"spans":[{"name":"x"}]}]}]})"}) {
        EXPECT_TRUE(convertOTLPToInternal(decoded(body)).empty()) << body;
    }
    // Keys match without regard to letter case.
    EXPECT_EQ(
        convertOTLPToInternal(decoded(R"({"RESOURCESPANS":[{"scopespans":[{"Spans":[{}]}]}]})"))
            .size(),
        1u);
}

TEST(OtelConvert, WrongJsonTypesFailTheWholeRequest) {
    // Placed before each bad span, to show that a well-formed neighbour does not rescue the
    // request.
    const std::string good = R"({"name":"ok","startTimeUnixNano":"1"})";
    // Integers must be written as integers: 1e0 and 1.0 are refused although their value is whole.
    // 4294967298 is 2^32 + 2 and would pass for kind 2 if it were cut to 32 bits;
    // 9223372036854775808 is one more than int64_t can hold. Times must be strings, and enum names
    // are not accepted in place of numbers.
    for (const std::string bad : {
             R"({"startTimeUnixNano":1700000000000000000})",
             R"({"endTimeUnixNano":1})",
             R"({"kind":"SPAN_KIND_SERVER"})",
             R"({"kind":1.5})",
             R"({"kind":1e0})",
             R"({"kind":4294967298})",
             R"({"status":{"code":"STATUS_CODE_OK"}})",
             R"({"status":{"code":1.0}})",
             R"({"traceId":12})",
             R"({"events":[{"timeUnixNano":5}]})",
             R"({"attributes":[{"key":"k","value":{"intValue":1.5}}]})",
             R"({"attributes":[{"key":"k","value":{"intValue":1e3}}]})",
             R"({"attributes":[{"key":"k","value":{"intValue":9223372036854775808}}]})",
             R"({"attributes":[{"key":"k","value":{"intValue":true}}]})",
             R"({"attributes":[{"key":"k","value":{"intValue":["1"]}}]})",
             R"({"attributes":[{"key":"k","value":{"doubleValue":"1.5"}}]})",
             R"({"attributes":[{"key":"k","value":{"boolValue":"true"}}]})",
             R"({"attributes":[{"key":"k","value":{"arrayValue":{"values":[{"intValue":0.5}]}}}]})",
             R"({"attributes":[{"key":"k","value":{"arrayValue":[]}}]})",
             R"({"attributes":{}})",
         }) {
        // A new request for each body, so nothing decoded from an earlier one carries over.
        ExportTraceServiceRequest request;
        const std::string body =
            R"({"resourceSpans":[{"scopeSpans":[{"spans":[)" + good + "," + bad + "]}]}]}";
        // The reverse of the check in decoded(): here a true result, meaning an error, is what is
        // wanted.
        EXPECT_TRUE(json::decode(body, request)) << bad;
    }
    // The failure names the place of the offending value.
    ExportTraceServiceRequest request;
    // Positions in the path count from zero, and the empty first span decodes without trouble, so
    // the fault lies in spans[1].
    const json::DecodeError err =
        json::decode(R"({"resourceSpans":[{"scopeSpans":[{"spans":[{},)"
                     R"({"attributes":[{"key":"k","value":{"intValue":true}}]}]}]}]})",
                     request);
    // Must be fatal, because the next line dereferences the error.
    ASSERT_TRUE(err);
    // Matching a part pins the path and the expected type while leaving the rest of the message
    // free to change.
    EXPECT_THAT(*err, testing::HasSubstr("resourceSpans[0].scopeSpans[0].spans[1].attributes[0]"
                                         ".value.intValue of type string or integer"));
}

}  // namespace
}  // namespace otel
