// The JSON writer: number forms, text escapes, records in field order with omit-empty,
// ad-hoc objects with sorted keys, lists that nothing was read into.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"

namespace {

// The members cover the kinds of value the writer has to tell apart: plain text and numbers, a
// time, optionals, a list, a sorted map, and free-form JSON values. The defaults matter, because
// the first record check compares the full text written for an untouched Row.
struct Row {
    std::string Id;
    std::string TraceId;
    double Value = 0;
    int32_t Kind = 0;
    bool Done = false;
    base::Instant At;
    std::optional<base::Instant> Resolved;
    std::vector<std::string> Names;
    std::optional<std::map<std::string, std::string>> Tags;
    std::optional<json::Object> Attributes;
    json::Value Any;
    std::string Hash;
};

// The unique_ptr makes a Node movable but not copyable, and lets one record nest inside another of
// the same type.
struct Node {
    std::string Name;
    std::unique_ptr<Node> Next;
};

}  // namespace

// The specialization must come before the first use that writes a Row, and it cannot sit inside
// the unnamed namespace, which is why that namespace is closed here and reopened below.
template <>
struct json::Describe<Row> {
    using T = Row;
    // Tuple order is output order, so moving an entry changes the expected texts below. The flag
    // decides what happens to an empty value: "names" and "attributes" have none and appear as
    // null, while "tags" has kOmitEmpty and disappears.
    static constexpr auto fields = std::make_tuple(
        json::field("id", &T::Id), json::field("trace_id", &T::TraceId, json::kOmitEmpty),
        json::field("value", &T::Value), json::field("kind", &T::Kind, json::kOmitEmpty),
        json::field("done", &T::Done), json::field("at", &T::At),
        json::field("resolved_at", &T::Resolved, json::kOmitEmpty), json::field("names", &T::Names),
        json::field("tags", &T::Tags, json::kOmitEmpty), json::field("attributes", &T::Attributes),
        json::field("any", &T::Any, json::kOmitEmpty), json::field("hash", &T::Hash, json::kSkip));
};

template <>
struct json::Describe<Node> {
    // "next" carries no omit flag, so the end of a chain shows up as an explicit null.
    static constexpr auto fields =
        std::make_tuple(json::field("name", &Node::Name), json::field("next", &Node::Next));
};

namespace {

// Starts from an empty string, so the result is exactly what one appendNumber call adds.
std::string number(double d) {
    std::string out;
    json::appendNumber(out, d);
    return out;
}

std::string text(std::string_view s) {
    std::string out;
    json::appendString(out, s);
    return out;
}

TEST(JsonWriter, NumbersAsGoWritesThem) {
    struct Case {
        double d;
        const char* text;
    };
    // The rows pin where the notation changes: 1e-6 and -999999999999999900000 are still plain
    // decimals, while 1e-7 and 1e21 take an exponent. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so the literal itself rounds to ...992 before the writer sees it.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {-1, "-1"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {100, "100"},
        {1e20, "100000000000000000000"},
        {123456789.125, "123456789.125"},
        {9007199254740993.0, "9007199254740992"},
        {1.5e20, "150000000000000000000"},
        {-999999999999999900000.0, "-999999999999999900000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {1.5e300, "1.5e+300"},
        {1e-6, "0.000001"},
        {-1e-6, "-0.000001"},
        {0.00012, "0.00012"},
        {1.234e-6, "0.000001234"},
        {1e-7, "1e-7"},
        {-2.5e-9, "-2.5e-9"},
        {1e-10, "1e-10"},
        {5e-324, "5e-324"},
        {123456789012345678901234.0, "1.2345678901234569e+23"},
        {12345678901234567890.0, "12345678901234567000"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number(c.d), c.text) << c.text;
        // NaN and the infinities become null and have no number to read back. For the rest, the
        // text must parse to the same double. Since -0.0 equals 0.0, the sign of zero is checked
        // by the text comparison alone.
        if (std::isfinite(c.d)) {
            EXPECT_EQ(std::strtod(number(c.d).c_str(), nullptr), c.d) << c.text;
        }
    }
    std::string out;
    // The minimum has no positive counterpart in int64_t, so code that negates first and prints
    // digits afterwards would overflow here.
    json::appendInt(out, INT64_MIN);
    EXPECT_EQ(out, "-9223372036854775808");
}

TEST(JsonWriter, TextEscapes) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\x01\x08\x0c\x1f\x7f"s, "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
        {"\0"s, R"("\u0000")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"/slash", R"("/slash")"},
        {"é€😀", "\"é€😀\""},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"a\xffz", R"("a\ufffdz")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence
        {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.in), c.out) << c.out;
}

TEST(JsonWriter, RecordsInFieldOrderWithOmitEmpty) {
    // With nothing set, the flagged fields trace_id, kind, resolved_at, tags and any vanish, while
    // id, value and done stay with their empty values. The unset time is written as year 1.
    Row r;
    std::string out;
    json::appendRecord(out, r);
    EXPECT_EQ(out, R"({"id":"","value":0,"done":false,"at":"0001-01-01T00:00:00Z","names":null,)"
                   R"("attributes":null})");

    r.Id = "a";
    r.TraceId = "t";
    r.Value = 2.5;
    r.Kind = 3;
    r.Done = true;
    // The offset and the half second must both survive into the output; the time is not converted
    // to UTC.
    r.At = base::parseRFC3339("2024-01-02T03:04:05.5+01:00").value();
    r.Resolved = base::parseRFC3339("2024-01-02T03:04:05Z").value();
    r.Names = {"x", "<y>"};
    // Inserted as b, a but expected as a, b, because std::map iterates in key order.
    r.Tags = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
    r.Attributes = json::Object{{"k", 1}};
    r.Any = json::Array{1, "s"};
    // A kSkip field stays out even when it holds a value.
    r.Hash = "never written";
    // appendRecord adds to the end of the string, so the earlier text has to be cleared before an
    // exact comparison.
    out.clear();
    json::appendRecord(out, r);
    EXPECT_EQ(out, R"({"id":"a","trace_id":"t","value":2.5,"kind":3,"done":true,)"
                   R"("at":"2024-01-02T03:04:05.5+01:00","resolved_at":"2024-01-02T03:04:05Z",)"
                   R"("names":["x","\u003cy\u003e"],"tags":{"a":"1","b":"2"},"attributes":{"k":1},)"
                   R"("any":[1,"s"]})");

    // An empty map is left out like an absent one; a present empty object is still written.
    r = Row{};
    // emplace() makes each optional present with an empty container inside, which differs from the
    // unset state checked first, where "attributes" was null.
    r.Tags.emplace();
    r.Attributes.emplace();
    out.clear();
    json::appendRecord(out, r);
    EXPECT_EQ(out.find("tags"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("attributes":{})"), std::string::npos) << out;

    // The inner Node is a temporary, so make_unique can move it; a named Node could not be copied
    // in.
    Node n{"a", std::make_unique<Node>(Node{"b", nullptr})};
    out.clear();
    json::appendRecord(out, n);
    EXPECT_EQ(out, R"({"name":"a","next":{"name":"b","next":null}})");
}

TEST(JsonWriter, AdHocObjectsListsAndRaw) {
    // Keys are ordered by byte value, not alphabetically for a reader: Z (0x5a), _ (0x5f), a
    // (0x61), and é last because its UTF-8 form starts with 0xc3.
    EXPECT_EQ(json::write(json::object({{"status", "received"},
                                        {"count", 3},
                                        {"Z", nullptr},
                                        {"_", true},
                                        {"a", json::Array{}},
                                        {"é", 1.5}})),
              R"({"Z":null,"_":true,"a":[],"count":3,"status":"received","é":1.5})");
    EXPECT_EQ(json::write(json::object({})), "{}");

    // An empty vector has two spellings: list() gives null, as for "names" in a record, and
    // listOrEmpty() gives [].
    const std::vector<Row> none;
    EXPECT_EQ(json::write(json::object({{"rows", json::list(none)}})), R"({"rows":null})");
    EXPECT_EQ(json::write(json::listOrEmpty(none)), "[]");
    const std::vector<std::string> names{"a", "b"};
    EXPECT_EQ(json::write(json::list(names)), R"(["a","b"])");

    Row r;
    r.Id = "x";
    const std::string rowText = json::write(json::record(r));
    // rfind with position 0 can match at the start alone, so this checks a prefix.
    EXPECT_EQ(rowText.rfind(R"({"id":"x",)", 0), 0u) << rowText;
    EXPECT_EQ(json::write(json::list(std::vector<Row>{r, r})), "[" + rowText + "," + rowText + "]");

    // Raw text goes out as it stands, without quotes or escapes around it.
    EXPECT_EQ(json::write(json::Value(json::Raw{R"({"pre":1})"})), R"({"pre":1})");
    // Trailing zeros of the fraction are dropped, so .120 becomes .12.
    EXPECT_EQ(json::write(json::Value(base::parseRFC3339("2024-05-06T07:08:09.120Z").value())),
              R"("2024-05-06T07:08:09.12Z")");
    EXPECT_EQ(json::write(json::Value(int64_t{-42})), "-42");
    EXPECT_EQ(json::write(json::Value(size_t{42})), "42");
}

}  // namespace
