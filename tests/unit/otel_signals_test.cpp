// OTLP logs and metrics read from JSON (the forms OTLP's JSON mapping allows for integers,
// doubles and AnyValue) and converted into log and metric rows: levels, bodies, times,
// metric types, histogram buckets, skipped and rejected points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.h"
#include "json/writer.h"
#include "otel/otlp_logs.h"
#include "otel/otlp_logs_convert.h"
#include "otel/otlp_metrics.h"
#include "otel/otlp_metrics_convert.h"

namespace otel {
namespace {

// Feeds OTLP JSON through json::decode into the request structs, then through convertLogs or
// convertMetrics, and compares the resulting rows with expected values. The helpers decodeLog and
// convertedMetrics wrap a fragment in the resource and scope envelope, so a case spells out just
// the part it is about. The first tests stop at the decoded record, the later ones go on to rows.
// kReceived is the arrival time handed to both converters, and rows whose input carries no time
// must come out with it.
const base::Instant kReceived = base::Instant::fromUnixNanos(1'800'000'000'000'000'000);

// One log record with the given fields.
json::DecodeError decodeLog(const std::string& fields, LogRecord& out) {
    ExportLogsServiceRequest request;
    const std::string body =
        R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{)" + fields + "}]}]}]}";
    // On failure the error goes back before out is touched, so a caller may read the record only
    // when the result is empty.
    if (auto err = json::decode(body, request)) return err;
    out = std::move(request.ResourceLogs.at(0).ScopeLogs.at(0).LogRecords.at(0));
    return std::nullopt;
}

TEST(OtelSignals, LogRecordFieldsInEveryJsonForm) {
    struct Case {
        std::string fields;
        std::string body;  // the body's plain value as JSON text
        uint64_t time;
    };
    // The two times and the largest int64 lie far above 2^53, so a parser that went through double
    // would change their last digits. A case without timeUnixNano expects 0. An empty AnyValue
    // reads as null, a missing or null list as an empty one, and with a duplicate key the last
    // wins: k is 1, then true, and {"k":true} remains.
    const std::vector<Case> cases = {
        {R"("timeUnixNano":"1700000000000000001","body":{"stringValue":"a"})", R"("a")",
         1700000000000000001u},
        {R"("timeUnixNano":1700000000000000002,"body":{"intValue":"-7"})", "-7",
         1700000000000000002u},
        {R"("body":{"intValue":9223372036854775807})", "9223372036854775807", 0},
        {R"("body":{"doubleValue":"NaN"})", R"("NaN")", 0},
        {R"("body":{"doubleValue":2.5})", "2.5", 0},
        {R"("body":{"boolValue":false})", "false", 0},
        {R"("body":{"bytesValue":"AAE="})", R"("AAE=")", 0},
        {R"("body":{})", "null", 0},
        {R"("body":{"arrayValue":{"values":[{"stringValue":"x"},{}]}})", R"(["x",null])", 0},
        {R"("body":{"arrayValue":{}})", "[]", 0},
        {R"("body":{"kvlistValue":{"values":null}})", "{}", 0},
        {R"("body":{"kvlistValue":{"values":[{"key":"k"}]}})", R"({"k":null})", 0},
        {R"("body":{"kvlistValue":{"values":[{"key":"k","value":{"intValue":"1"}},)"
         R"({"key":"k","value":{"boolValue":true}}]}})",
         R"({"k":true})", 0},
    };
    for (const Case& c : cases) {
        LogRecord r;
        const json::DecodeError err = decodeLog(c.fields, r);
        ASSERT_FALSE(err) << c.fields << ": " << *err;
        // Comparing JSON text also pins the type, as -7 and "-7" differ, and lets NaN be checked,
        // which would not equal itself as a double.
        EXPECT_EQ(json::write(r.Body.value), c.body) << c.fields;
        EXPECT_EQ(r.TimeUnixNano.value, c.time) << c.fields;
    }
}

TEST(OtelSignals, MalformedLogRecordsFailTheRequest) {
    // One bad field must fail the decode of the whole request, not just drop its record. "Inf" is
    // refused although "Infinity" and "-Infinity" decode, as SkippedAndRejectedPoints relies on.
    const std::vector<std::string> bad = {
        R"("timeUnixNano":"12x")",
        R"("timeUnixNano":-1)",
        R"("timeUnixNano":1.5)",
        R"("body":{"stringValue":5})",
        R"("body":{"intValue":"1e3"})",
        R"("body":{"doubleValue":"Inf"})",
        R"("body":{"arrayValue":{"values":{}}})",
        R"("body":"text")",
        R"("severityNumber":"SEVERITY_NUMBER_INFO")",
    };
    for (const std::string& fields : bad) {
        LogRecord r;
        EXPECT_TRUE(decodeLog(fields, r)) << fields;
    }
}

TEST(OtelSignals, AnyValueNestingIsBounded) {
    // The depth counts the leaf: 1 gives the bare string, 3 gives two arrays around it. So
    // nested(64) has 63 arrays and is the deepest value accepted, while nested(65) is the first
    // one refused.
    auto nested = [](int depth) {
        std::string v = R"({"stringValue":"leaf"})";
        for (int i = 1; i < depth; ++i) v = R"({"arrayValue":{"values":[)" + v + "]}}";
        return R"("body":)" + v;
    };
    LogRecord r;
    EXPECT_FALSE(decodeLog(nested(64), r));
    const json::DecodeError err = decodeLog(nested(65), r);
    ASSERT_TRUE(err);
    EXPECT_THAT(*err, testing::HasSubstr("nested deeper than 64"));
}

TEST(OtelSignals, SeverityLevelAndBodyText) {
    // A severity text wins over the number and is lower-cased. Without text the number decides in
    // blocks of four, so the calls probe block edges: 12 is still info, 13 already warn. 0 and 25
    // lie just outside 1 to 24 and give an empty level.
    EXPECT_EQ(severityLevel("WARNING", 9), "warning");
    EXPECT_EQ(severityLevel("", 1), "trace");
    EXPECT_EQ(severityLevel("", 8), "debug");
    EXPECT_EQ(severityLevel("", 12), "info");
    EXPECT_EQ(severityLevel("", 13), "warn");
    EXPECT_EQ(severityLevel("", 20), "error");
    EXPECT_EQ(severityLevel("", 24), "fatal");
    EXPECT_EQ(severityLevel("", 0), "");
    EXPECT_EQ(severityLevel("", 25), "");
    // A string body is taken raw, without JSON quotes or escaping of the angle brackets. Null
    // becomes empty text, and an object becomes its JSON.
    EXPECT_EQ(bodyText(PlainValue{json::Value("as is <b>")}), "as is <b>");
    EXPECT_EQ(bodyText(PlainValue{}), "");
    EXPECT_EQ(bodyText(PlainValue{json::Value(json::Object{{"a", json::Value(1)}})}), R"({"a":1})");
}

TEST(OtelSignals, LogTimesAndResource) {
    ExportLogsServiceRequest request;
    // The three records walk the fallback for the time: the first has both times and keeps 5, the
    // second has just the observed time 6, the third has neither and gets kReceived. The padded
    // upper-case trace id must come out trimmed and lower-cased.
    ASSERT_FALSE(json::decode(
        R"({"resourceLogs":[{"resource":{"attributes":[
            {"key":"host.name","value":{"stringValue":"h"}},
            {"key":"container.id","value":{"stringValue":"c"}}]},
          "scopeLogs":[{"logRecords":[
            {"timeUnixNano":"5","observedTimeUnixNano":"6"},
            {"observedTimeUnixNano":"6","traceId":" AB ","spanId":"CD"},
            {}]}]}]})",
        request));
    const std::vector<telemetry::LogEntry> logs = convertLogs(request, kReceived);
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(base::nanosBetween(logs[0].Timestamp, base::Instant::fromUnixNanos(0)), 5);
    EXPECT_EQ(base::nanosBetween(logs[1].Timestamp, base::Instant::fromUnixNanos(0)), 6);
    EXPECT_EQ(base::nanosBetween(logs[2].Timestamp, kReceived), 0);
    EXPECT_EQ(logs[1].TraceID, "ab");
    EXPECT_EQ(logs[1].SpanID, "cd");
    for (const telemetry::LogEntry& e : logs) {
        // The resource has no service.name, hence "unknown"; its host and container apply to all
        // three records.
        EXPECT_EQ(e.Service, "unknown");
        EXPECT_EQ(e.Host, "h");
        EXPECT_EQ(e.ContainerID, "c");
        EXPECT_EQ(e.Source, "otlp");
        EXPECT_FALSE(e.Attributes);
    }
}

MetricRows convertedMetrics(const std::string& metrics) {
    ExportMetricsServiceRequest request;
    const std::string body =
        R"({"resourceMetrics":[{"resource":{"attributes":[{"key":"service.name","value":)"
        R"({"stringValue":"svc"}}]},"scopeMetrics":[{"metrics":)" +
        metrics + "}]}]}";
    const json::DecodeError err = json::decode(body, request);
    // An ASSERT macro needs a void function, so a failed decode is recorded here and the
    // conversion still runs. The message dereferences err only when the check fails.
    EXPECT_FALSE(err) << *err;
    return convertMetrics(request, kReceived);
}

std::string rowsText(const MetricRows& rows) {
    std::string out;
    for (const telemetry::Metric& m : rows.rows) {
        out += m.Name + "=" + json::write(json::Value(m.Value)) + " " + m.MetricType;
        // Tags is dereferenced unchecked, so a row without tags must still hold an empty set
        // rather than null.
        for (const auto& [k, v] : *m.Tags) out += " " + k + ":" + v;
        out += ";";
    }
    return out;
}

TEST(OtelSignals, MetricKindsBecomeRows) {
    struct Case {
        std::string metric;
        std::string rows;
    };
    // Bucket rows are cumulative: counts 1 and 2 become 1 and 1 + 2 = 3. That histogram point has
    // no sum, so no h_sum row appears. Temporality 1 adds _delta to the type of a monotonic sum or
    // a histogram, while a non-monotonic sum is a plain updowncounter. The gauge lists "on" before
    // "n" but its tags print in name order. A metric without data gives no rows and no error.
    const std::vector<Case> cases = {
        {R"({"name":"g","gauge":{"dataPoints":[{"asInt":"3","attributes":[
            {"key":"on","value":{"boolValue":true}},{"key":"n","value":{"doubleValue":0.25}}]}]}})",
         "g=3 gauge n:0.25 on:true;"},
        {R"({"name":"c","sum":{"isMonotonic":true,"aggregationTemporality":1,
            "dataPoints":[{"asDouble":1.5}]}})",
         "c=1.5 counter_delta;"},
        {R"({"name":"u","sum":{"aggregationTemporality":2,"dataPoints":[{"asInt":-2}]}})",
         "u=-2 updowncounter;"},
        // Fewer bounds than buckets: the buckets past the last bound are +Inf.
        {R"({"name":"h","histogram":{"aggregationTemporality":1,"dataPoints":[
            {"count":"3","bucketCounts":["1","2"],"explicitBounds":[]}]}})",
         "h_count=3 histogram_delta;h_bucket=1 histogram_delta le:+Inf;"
         "h_bucket=3 histogram_delta le:+Inf;"},
        {R"({"name":"s","summary":{"dataPoints":[{"count":1,"sum":2,
            "quantileValues":[{"quantile":1,"value":7}]}]}})",
         "s_count=1 summary;s_sum=2 summary;s=7 summary quantile:1;"},
        {R"({"name":"none"})", ""},
    };
    for (const Case& c : cases) {
        const MetricRows rows = convertedMetrics("[" + c.metric + "]");
        EXPECT_EQ(rowsText(rows), c.rows) << c.metric;
        for (const telemetry::Metric& m : rows.rows) {
            EXPECT_EQ(m.Service, "svc");
            EXPECT_EQ(base::nanosBetween(m.Timestamp, kReceived), 0);
        }
    }
}

TEST(OtelSignals, SkippedAndRejectedPoints) {
    // Of six points, the one with flags 1 is skipped and enters neither count. The NaN gauge, the
    // histogram with an infinite sum and the summary with an infinite quantile value are rejected,
    // which makes 3. The gauge 2 and the second histogram point are accepted, which makes 2.
    const MetricRows rows = convertedMetrics(R"([
        {"name":"a","gauge":{"dataPoints":[{"asDouble":1,"flags":1},{"asDouble":"NaN"},
                                            {"asDouble":2}]}},
        {"name":"b","histogram":{"dataPoints":[{"count":1,"sum":"-Infinity"},
                                                {"count":1,"sum":1,"bucketCounts":["1"]}]}},
        {"name":"c","summary":{"dataPoints":[{"quantileValues":[{"quantile":0.5,
                                                                "value":"Infinity"}]}]}}])");
    EXPECT_EQ(rows.acceptedPoints, 2u);
    EXPECT_EQ(rows.rejectedPoints, 3u);
    EXPECT_THAT(rows.firstReason, testing::HasSubstr("\"a\""));
    EXPECT_EQ(rowsText(rows),
              "a=2 gauge;b_count=1 histogram;b_sum=1 histogram;"
              "b_bucket=1 histogram le:+Inf;");
    // Each row names its accepted point. The gauge 2 is third in its list yet has index 0, so
    // skipped and rejected points take no index; the histogram's three rows share index 1.
    EXPECT_THAT(rows.pointOfRow, testing::ElementsAre(0, 1, 1, 1));
}

}  // namespace
}  // namespace otel
