// The strict typed reader: key matching, null and repeated keys, type errors anywhere in the
// body, instants, integers, -0, numbers beyond 64 bits, UTF-8 repair; free-form values and parse().
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace {

struct Inner {
    std::string Name;
    double Value = 0;
};

// Has a member for each kind of value the reader handles, so one record type serves the whole
// table of cases.
struct Sample {
    std::string Text;
    double Number = 0;
    int64_t Count = 0;
    int32_t Small = 0;
    bool Flag = false;
    // A plain instant and an optional one react differently to null: At keeps its value, Maybe is
    // emptied.
    base::Instant At;
    std::optional<base::Instant> Maybe;
    std::vector<Inner> Items;
    // Optional, so that an empty object in the body can be told from no object at all.
    std::optional<std::map<std::string, std::string>> Tags;
    std::optional<json::Object> Attributes;
    json::Value Any;
    Inner Nested;
    std::optional<Inner> Extra;
    std::vector<std::string> Names;
    // Described with kSkip below, so it must stay empty whatever the body holds.
    std::string Secret;
};

// Two keys that differ only in case: an exact match must beat a case-insensitive one.
struct Pair {
    // Bound to the key "key"; Upper is bound to "KEY".
    std::string Lower;
    std::string Upper;
};

// A record that contains itself through a list, as typed attribute values do.
struct ArrayVal;
struct AnyVal {
    std::string Str;
    double Dbl = 0;
    // A pointer, because ArrayVal is still incomplete here and a record cannot hold itself by
    // value. Null means the body had no list.
    std::unique_ptr<ArrayVal> Arr;
};
struct ArrayVal {
    std::vector<AnyVal> Values;
};

// A record far bigger than its JSON form ("{}"), as a span or a metric is.
struct Bulky {
    std::string Name;
    // Makes each record cost more than 64 KiB of memory for two bytes of JSON, so a modest body
    // can reach the memory bound. It is not described as a field, so no key can fill it.
    char padding[65536];
};

// A list of records, a free-form object and a free-form value in one body, to show that they draw
// on the same budget.
struct BulkyBatch {
    std::vector<Bulky> Items;
    std::optional<json::Object> Attributes;
    json::Value Any;
};

}  // namespace

// The specialisations stand outside the unnamed namespace, since a template may be specialised
// only in a namespace that encloses its own. They must also come before any use that would
// instantiate the general template for these types.
template <>
struct json::Describe<Bulky> {
    static constexpr auto fields = std::make_tuple(json::field("name", &Bulky::Name));
};

template <>
struct json::Describe<BulkyBatch> {
    using T = BulkyBatch;
    static constexpr auto fields =
        std::make_tuple(json::field("bulky", &T::Items), json::field("attributes", &T::Attributes),
                        json::field("any", &T::Any));
};

template <>
struct json::Describe<Inner> {
    static constexpr auto fields =
        std::make_tuple(json::field("name", &Inner::Name), json::field("value", &Inner::Value));
};

template <>
struct json::Describe<Sample> {
    using T = Sample;
    // Each entry ties a JSON key to a member by pointer. The keys are not derived from the member
    // names, so renaming a member leaves the JSON form alone, while a member missing from this
    // list would not be read at all.
    static constexpr auto fields = std::make_tuple(
        json::field("text", &T::Text), json::field("number", &T::Number),
        json::field("count", &T::Count), json::field("small", &T::Small),
        json::field("flag", &T::Flag), json::field("at", &T::At), json::field("maybe", &T::Maybe),
        json::field("items", &T::Items), json::field("tags", &T::Tags),
        json::field("attributes", &T::Attributes), json::field("any", &T::Any),
        json::field("nested", &T::Nested), json::field("extra", &T::Extra),
        json::field("names", &T::Names), json::field("secret", &T::Secret, json::kSkip));
};

template <>
struct json::Describe<Pair> {
    // The order matters: a key that equals neither name exactly, such as "Key", goes to the first
    // entry that matches without regard to case, which is Lower.
    static constexpr auto fields =
        std::make_tuple(json::field("key", &Pair::Lower), json::field("KEY", &Pair::Upper));
};

template <>
struct json::Describe<AnyVal> {
    // With kOmitEmpty the writer leaves out a null list. The other two fields have no such flag
    // and are written even when empty or zero.
    static constexpr auto fields = std::make_tuple(
        json::field("stringValue", &AnyVal::Str), json::field("doubleValue", &AnyVal::Dbl),
        json::field("arrayValue", &AnyVal::Arr, json::kOmitEmpty));
};

template <>
struct json::Describe<ArrayVal> {
    static constexpr auto fields = std::make_tuple(json::field("values", &ArrayVal::Values));
};

// Explicit instantiations for the types of this test. They have to follow the Describe
// specialisations above, because specialising a template after it has been instantiated for the
// same type is ill-formed.
template json::DecodeError json::decode<Sample>(std::string_view, Sample&);
template json::DecodeError json::decode<Pair>(std::string_view, Pair&);
template json::DecodeError json::decode<AnyVal>(std::string_view, AnyVal&);
template json::DecodeError json::decode<BulkyBatch>(std::string_view, BulkyBatch&);

namespace {

using namespace std::string_literals;

// Meant for valid literals only, since the result is unwrapped without a check.
base::Instant at(const char* text) { return base::parseRFC3339(text).value(); }

// A row has either a check or an error text, never both: rows that must fail pass nullptr as the
// check, and the loop does not call it for them.
struct Case {
    const char* name;
    std::string body;
    std::function<void(const Sample&)> check;  // when the body decodes
    const char* error = nullptr;               // when it must fail: a part of the error text
};

TEST(JsonDecode, Cases) {
    const Case cases[] = {
        {"exact keys", R"({"text":"a","number":1.5,"count":-7,"small":3,"flag":true})",
         [](const Sample& s) {
             EXPECT_EQ(s.Text, "a");
             EXPECT_EQ(s.Number, 1.5);
             EXPECT_EQ(s.Count, -7);
             EXPECT_EQ(s.Small, 3);
             EXPECT_TRUE(s.Flag);
         }},
        {"keys in any letter case", R"({"TEXT":"a","Number":2,"nEsTeD":{"NAME":"n"}})",
         [](const Sample& s) {
             EXPECT_EQ(s.Text, "a");
             EXPECT_EQ(s.Number, 2);
             EXPECT_EQ(s.Nested.Name, "n");
         }},
        {"long s folds like s", R"({"name\u017f":["x"],"text\u017f":"y","\u017fecret":"z"})",
         [](const Sample& s) {
             EXPECT_EQ(s.Names, std::vector<std::string>{"x"});
             EXPECT_EQ(s.Text, "");    // "text" plus a long s is another key
             EXPECT_EQ(s.Secret, "");  // and a skipped member stays unread however it is spelt
         }},
        {"unknown keys are ignored, whatever they hold",
         R"({"other":{"deep":[1,{"x":null}]},"text":"kept","x":12345678901234567890123})",
         [](const Sample& s) { EXPECT_EQ(s.Text, "kept"); }},
        {"a skipped member is never read", R"({"secret":"s"})",
         [](const Sample& s) { EXPECT_EQ(s.Secret, ""); }},
        {"the later of two keys wins",
         R"({"text":"first","TEXT":"second","items":[{}, {}],)"
         R"("items":[{"name":"only"}]})",
         [](const Sample& s) {
             EXPECT_EQ(s.Text, "second");
             // The second list replaces the first rather than extending it: two elements followed
             // by one leave one.
             ASSERT_EQ(s.Items.size(), 1u);
             EXPECT_EQ(s.Items[0].Name, "only");
         }},
        {"null leaves scalars alone and empties the rest",
         R"({"text":"t","text":null,"number":3,"number":null,"flag":true,"flag":null,)"
         R"("at":"2024-01-02T03:04:05Z","at":null,"maybe":"2024-01-02T03:04:05Z","maybe":null,)"
         R"("items":[{}],"items":null,"tags":{"a":"b"},"tags":null,"any":1,"any":null,)"
         R"("attributes":{"a":1},"attributes":null,"extra":{},"extra":null,"nested":null})",
         [](const Sample& s) {
             // The body first gives a value and then null for the same key, so what is checked is
             // the effect of null on a member already filled. Text, number, flag and plain instant
             // keep their value.
             EXPECT_EQ(s.Text, "t");
             EXPECT_EQ(s.Number, 3);
             EXPECT_TRUE(s.Flag);
             EXPECT_EQ(s.At, at("2024-01-02T03:04:05Z"));
             EXPECT_FALSE(s.Maybe);
             EXPECT_TRUE(s.Items.empty());
             EXPECT_FALSE(s.Tags);
             EXPECT_TRUE(s.Any.isNull());
             EXPECT_FALSE(s.Attributes);
             EXPECT_FALSE(s.Extra);
         }},
        {"null elements are zero values", R"({"items":[null,{"name":"b"}],"names":["a",null]})",
         [](const Sample& s) {
             ASSERT_EQ(s.Items.size(), 2u);
             EXPECT_EQ(s.Items[0].Name, "");
             EXPECT_EQ(s.Items[1].Name, "b");
             EXPECT_EQ(s.Names, (std::vector<std::string>{"a", ""}));
         }},
        {"map of texts", R"({"tags":{"env":"prod","none":null,"env":"dev"}})",
         [](const Sample& s) {
             ASSERT_TRUE(s.Tags);
             // In a map, too, the later of two equal keys wins, so "env" ends as "dev". A null
             // entry keeps its key and gets an empty text.
             EXPECT_EQ(*s.Tags, (std::map<std::string, std::string>{{"env", "dev"}, {"none", ""}}));
         }},
        {"empty object and empty list are values, not absence", R"({"tags":{},"items":[]})",
         [](const Sample& s) {
             ASSERT_TRUE(s.Tags);
             EXPECT_TRUE(s.Tags->empty());
             EXPECT_TRUE(s.Items.empty());
         }},
        {"instants keep their offset and nanoseconds",
         R"({"at":"2024-02-29T23:59:59.123456789+05:30","maybe":"2024-01-01T00:00:00Z"})",
         [](const Sample& s) {
             // Half past five hours ahead of UTC, 23:59:59 is 18:29:59 UTC. The two compare equal
             // although their offsets differ, so the offset needs its own check on the next line.
             EXPECT_EQ(s.At, at("2024-02-29T18:29:59.123456789Z"));
             EXPECT_EQ(s.At.offsetSeconds, 5 * 3600 + 1800);
             EXPECT_EQ(s.At.nanos, 123456789);
             ASSERT_TRUE(s.Maybe);
             EXPECT_EQ(*s.Maybe, at("2024-01-01T00:00:00Z"));
         }},
        {"absent instant is the zero instant", R"({})",
         [](const Sample& s) {
             EXPECT_TRUE(s.At.isZero());
             EXPECT_FALSE(s.Maybe);
         }},
        {"integers at the limits",
         R"({"count":-9223372036854775808,"small":2147483647,"number":18446744073709551615})",
         [](const Sample& s) {
             EXPECT_EQ(s.Count, INT64_MIN);
             EXPECT_EQ(s.Small, 2147483647);
             // The largest unsigned 64-bit integer has no exact double; both the reader and this
             // literal round it to the nearest one, 2 to the power of 64.
             EXPECT_EQ(s.Number, 18446744073709551615.0);
         }},
        {"integers beyond 64 bits read as the nearest double",
         R"({"number":123456789012345678901234,"items":[{"value":-98765432109876543210987}]})",
         [](const Sample& s) {
             // strtod serves as an independent reference for the correctly rounded value.
             EXPECT_EQ(s.Number, std::strtod("123456789012345678901234", nullptr));
             ASSERT_EQ(s.Items.size(), 1u);
             EXPECT_EQ(s.Items[0].Value, std::strtod("-98765432109876543210987", nullptr));
         }},
        {"free-form values hold every number as a double",
         R"({"any":[1,-2,3.5,18446744073709551615,"s",true,null,{"k":{}}],)"
         R"("attributes":{"n":7,"n2":null}})",
         [](const Sample& s) {
             // Whole numbers are written as doubles here because decode() stores free-form numbers
             // that way. json::parse() differs: it keeps integers that fit as int64_t, as the
             // JsonParse test shows.
             const json::Array want{1.0, -2.0, 3.5,     18446744073709551615.0,
                                    "s", true, nullptr, json::object({{"k", json::Object{}}})};
             EXPECT_EQ(s.Any, json::Value(want));
             ASSERT_TRUE(s.Attributes);
             EXPECT_EQ(*s.Attributes, (json::Object{{"n", 7.0}, {"n2", nullptr}}));
         }},
        {"-0 is negative zero in a double and 0 in an integer, wherever it stands",
         R"({"text":"a-0","names":["-0"],"items":[{"value":-0.5},{"value":-0},{"value":0},)"
         R"({"value":-0e0},{"value":-0}],"count":-0,"small":-0,"number":-0,"any":[-0,0,-0.0]})",
         [](const Sample& s) {
             // The characters "-0" inside texts must come through unchanged, so the handling of
             // negative zero may not touch string contents.
             EXPECT_EQ(s.Text, "a-0");
             EXPECT_EQ(s.Names, std::vector<std::string>{"-0"});
             ASSERT_EQ(s.Items.size(), 5u);
             // One entry per item of the body: -0.5, -0, 0, -0e0 and -0. Only the third is without
             // a sign.
             const bool negative[] = {true, true, false, true, true};
             for (size_t i = 0; i < s.Items.size(); ++i) {
                 // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison could
                 // not tell them apart.
                 EXPECT_EQ(std::signbit(s.Items[i].Value), negative[i]) << i;
             }
             EXPECT_EQ(s.Items[0].Value, -0.5);
             EXPECT_EQ(s.Count, 0);
             EXPECT_EQ(s.Small, 0);
             EXPECT_EQ(s.Number, 0.0);
             EXPECT_TRUE(std::signbit(s.Number));
             ASSERT_TRUE(s.Any.is<json::Array>());
             const json::Array& any = s.Any.as<json::Array>();
             ASSERT_EQ(any.size(), 3u);
             EXPECT_TRUE(any[0].is<double>() && std::signbit(any[0].as<double>()));
             EXPECT_TRUE(any[1].is<double>() && !std::signbit(any[1].as<double>()));
             EXPECT_TRUE(any[2].is<double>() && std::signbit(any[2].as<double>()));
         }},
        {"invalid UTF-8 becomes U+FFFD, byte by byte", "{\"text\":\"a\xff\xe2\x82z\"}",
         [](const Sample& s) { EXPECT_EQ(s.Text, "a\uFFFD\uFFFD\uFFFDz"); }},
        {"lone surrogate escapes become U+FFFD",
         R"({"names":["\ud800","\ud800\u0041","\udc00x","\ud83d\ude00","\uD83D\uDE00"]})",
         [](const Sample& s) {
             EXPECT_EQ(s.Names, (std::vector<std::string>{"\uFFFD", "\uFFFDA", "\uFFFDx",
                                                          "\U0001F600", "\U0001F600"}));
         }},
        {"escapes in texts", R"({"text":"q\"b\\s\/n\nt\tu\u00e9\u0000"})",
         [](const Sample& s) { EXPECT_EQ(s.Text, "q\"b\\s/n\nt\tu\u00e9\0"s); }},
        {"a body that is just null", " null ", [](const Sample& s) { EXPECT_EQ(s.Text, ""); }},

        {"empty body", "", nullptr, "unexpected end of JSON input"},
        {"blank body", " \n\t", nullptr, "unexpected end of JSON input"},
        {"malformed", R"({"text":"a",})", nullptr, "invalid JSON: "},
        {"unterminated", R"({"text":"a")", nullptr, "invalid JSON: "},
        {"trailing data", R"({"text":"a"} x)", nullptr, "invalid JSON: "},
        {"second value", R"({} {})", nullptr, "invalid JSON: "},
        {"array at the top", R"([{"text":"a"}])", nullptr,
         "json: cannot unmarshal array into value of type object"},
        {"text at the top", R"("x")", nullptr, "cannot unmarshal string into value"},
        {"number into text", R"({"text":1})", nullptr,
         "json: cannot unmarshal number into field text of type string"},
        {"text into number", R"({"number":"1"})", nullptr,
         "json: cannot unmarshal string into field number of type number"},
        {"wrong type deep in a list fails the whole body",
         R"({"text":"a","items":[{"value":1},{"value":"2"}]})", nullptr,
         "json: cannot unmarshal string into field items[1].value of type number"},
        {"boolean from a number", R"({"flag":1})", nullptr, "of type boolean"},
        {"object into list", R"({"items":{}})", nullptr, "object into field items of type array"},
        {"list into record", R"({"nested":[]})", nullptr, "array into field nested of type object"},
        {"number in a map of texts", R"({"tags":{"env":"prod","port":8080}})", nullptr,
         "json: cannot unmarshal number into field tags.port of type string"},
        {"list as map", R"({"tags":["a"]})", nullptr, "of type object"},
        {"list as free-form object", R"({"attributes":[]})", nullptr, "of type object"},
        {"instant not RFC 3339", R"({"at":"2024-01-02 03:04:05"})", nullptr,
         "json: cannot parse \"2024-01-02 03:04:05\" as an RFC 3339 time in field at"},
        {"instant out of range", R"({"items":[],"maybe":"2024-02-30T00:00:00Z"})", nullptr,
         "in field maybe"},
        {"instant as number", R"({"at":1700000000})", nullptr,
         "json: cannot unmarshal number into field at of type RFC 3339 time string"},
        {"integer with fraction", R"({"count":5.0})", nullptr,
         "json: cannot unmarshal number into field count of type integer"},
        {"integer with exponent", R"({"small":1e3})", nullptr, "field small of type 32-bit"},
        {"negative zero with a fraction into an integer", R"({"number":-0,"count":-0.0})", nullptr,
         "json: cannot unmarshal number into field count of type integer"},
        {"integer as text", R"({"count":"5"})", nullptr, "string into field count"},
        {"32-bit integer out of range", R"({"small":2147483648})", nullptr,
         "json: cannot unmarshal number 2147483648 into field small of type 32-bit integer "
         "(out of range)"},
        {"64-bit integer out of range", R"({"count":9223372036854775808})", nullptr,
         "number 9223372036854775808 into field count"},
        {"integer beyond 64 bits", R"({"count":123456789012345678901234})", nullptr,
         "field count of type integer"},
        {"number beyond the double range", R"({"number":1e400})", nullptr, "invalid JSON: "},
        {"bad escape", R"({"text":"\x"})", nullptr, "invalid JSON: "},
        {"raw control character in a text", "{\"text\":\"a\x01\"}", nullptr, "invalid JSON: "},
        {"invalid byte outside a text", "{\"text\":\"a\"\xff}", nullptr, "invalid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each row, since decoding writes into what is already there and values
        // would carry over from one row to the next.
        Sample s;
        const json::DecodeError err = json::decode(c.body, s);
        if (c.error) {
            ASSERT_TRUE(err.has_value());
            // The row holds just a part of the message. For malformed bodies that is the "invalid
            // JSON: " prefix, so the wording after it is free to change.
            EXPECT_NE(err->find(c.error), std::string::npos) << *err;
        } else {
            ASSERT_FALSE(err.has_value()) << *err;
            // Reached only when decoding succeeded, as the assertion before it ends the test
            // otherwise.
            c.check(s);
        }
    }
}

TEST(JsonDecode, ExactKeyBeatsCaseInsensitiveMatch) {
    struct KeyCase {
        const char* body;
        const char* lower;
        const char* upper;
    };
    // In the fourth row "KEY" fills Upper with "u" and "key" fills Lower with "l"; then "kEy",
    // matching neither exactly, falls to Lower and replaces "l" with "x". In the last row no key
    // matches: one is too short, one too long, and an accented letter does not fold to a plain
    // one.
    const KeyCase cases[] = {
        {R"({"key":"a"})", "a", ""},
        {R"({"KEY":"a"})", "", "a"},
        {R"({"Key":"a"})", "a", ""},  // no exact match: the first field that folds
        {R"({"KEY":"u","key":"l","kEy":"x"})", "x", "u"},
        {R"({"\u212Aey":"kelvin"})", "kelvin", ""},  // the Kelvin sign folds to k
        {R"({"ke":"a","keys":"b","k\u00e9y":"c"})", "", ""},
    };
    for (const auto& c : cases) {
        Pair p;
        // decode() returns an optional error text, so false means success.
        ASSERT_FALSE(json::decode(c.body, p)) << c.body;
        EXPECT_EQ(p.Lower, c.lower) << c.body;
        EXPECT_EQ(p.Upper, c.upper) << c.body;
    }
}

// The same record is used for both calls on purpose. A null body changes nothing, and a nested
// object is decoded into the existing record: Name, which the second body does not mention, keeps
// "kept" while Value becomes 2.
TEST(JsonDecode, NullBodyAndNestedRecordsKeepWhatIsThere) {
    Sample s;
    s.Text = "before";
    s.Nested.Name = "kept";
    ASSERT_FALSE(json::decode("null", s));
    EXPECT_EQ(s.Text, "before");
    ASSERT_FALSE(json::decode(R"({"nested":{"value":2}})", s));
    EXPECT_EQ(s.Nested.Name, "kept");
    EXPECT_EQ(s.Nested.Value, 2);
}

TEST(JsonDecode, RecursiveRecordThroughUniquePtr) {
    // Three elements in the outer list: one with a number, one with a list of its own, and one
    // whose list is null.
    const std::string body =
        R"({"stringValue":"top","arrayValue":{"values":[{"doubleValue":1.5},)"
        R"({"arrayValue":{"values":[{"stringValue":"deep"}]}},{"arrayValue":null}]}})";
    AnyVal v;
    ASSERT_FALSE(json::decode(body, v));
    EXPECT_EQ(v.Str, "top");
    ASSERT_TRUE(v.Arr);
    ASSERT_EQ(v.Arr->Values.size(), 3u);
    EXPECT_EQ(v.Arr->Values[0].Dbl, 1.5);
    EXPECT_FALSE(v.Arr->Values[0].Arr);
    ASSERT_TRUE(v.Arr->Values[1].Arr);
    ASSERT_EQ(v.Arr->Values[1].Arr->Values.size(), 1u);
    EXPECT_EQ(v.Arr->Values[1].Arr->Values[0].Str, "deep");
    // A null list and an absent one both leave the pointer null, so the writer omits both.
    EXPECT_FALSE(v.Arr->Values[2].Arr);

    std::string out;
    json::appendRecord(out, v);
    // Not the input again: empty texts and zeros are written out for members the body never gave,
    // while null lists disappear.
    EXPECT_EQ(out, R"({"stringValue":"top","doubleValue":0,"arrayValue":{"values":[)"
                   R"({"stringValue":"","doubleValue":1.5},{"stringValue":"","doubleValue":0,)"
                   R"("arrayValue":{"values":[{"stringValue":"deep","doubleValue":0}]}},)"
                   R"({"stringValue":"","doubleValue":0}]}})");

    AnyVal bad;
    const auto err =
        json::decode(R"({"arrayValue":{"values":[{"arrayValue":{"values":[1]}}]}})", bad);
    ASSERT_TRUE(err);
    // The path in the message is built across both levels of the recursion, with list positions
    // counted from zero. The type named is object, because a list element here is a record.
    EXPECT_EQ(*err,
              "json: cannot unmarshal number into field arrayValue.values[0].arrayValue.values[0] "
              "of type object");
}

TEST(JsonDecode, LargeBodiesAndNestedDocuments) {
    // Bigger than the reused per-thread parser takes, so it gets a parser of its own.
    std::string body = R"({"items":[)";
    // Enough items to pass 1 MiB: a late one such as {"name":"item-39999","value":39999} takes 35
    // bytes plus a comma, so 40000 of them come to about 1.4 MB.
    const int n = 40000;
    for (int i = 0; i < n; ++i) {
        if (i) body += ',';
        body += R"({"name":"item-)" + std::to_string(i) + R"(","value":)" + std::to_string(i) + "}";
    }
    body += "]}";
    // Guards the premise of the test: if the items were made shorter or fewer, the body might no
    // longer take the path for large ones.
    ASSERT_GT(body.size(), size_t{1} << 20);
    Sample s;
    ASSERT_FALSE(json::decode(body, s));
    ASSERT_EQ(s.Items.size(), static_cast<size_t>(n));
    EXPECT_EQ(s.Items[n - 1].Name, "item-39999");
    EXPECT_EQ(s.Items[n - 1].Value, 39999);

    // A document parsed while another is alive must not disturb the first one.
    json::Document outer;
    ASSERT_FALSE(outer.parse(R"({"text":"outer"})"));
    json::Document inner;
    ASSERT_FALSE(inner.parse(R"({"text":"inner"})"));
    Sample a, b;
    // The outer document is decoded after the inner one was parsed. If both shared one parser's
    // buffers, "inner" or garbage would turn up here.
    ASSERT_FALSE(json::decodeElement(outer.root(), a));
    ASSERT_FALSE(json::decodeElement(inner.root(), b));
    EXPECT_EQ(a.Text, "outer");
    EXPECT_EQ(b.Text, "inner");
}

TEST(JsonDecode, RecordsOfOneBodyAreBounded) {
    // The largest number of records that stays within the bound. With a 32-byte std::string a
    // record has 65568 bytes; 256 MiB divided by that gives 4094 and leaves 64 bytes, so little
    // that even a small map or list goes over.
    constexpr size_t fit = base::kMaxRecordBytes / sizeof(Bulky);
    // Builds a JSON list of n empty objects: 3 gives "[{},{},{}]".
    auto bulky = [](size_t n) {
        std::string list = "[";
        for (size_t i = 0; i < n; ++i) list += i ? ",{}" : "{}";
        return list + "]";
    };
    // The closing brace is left off so that each row can add further members before it.
    const std::string full = "{\"bulky\":" + bulky(fit);
    // The text each over-limit message starts with. The rows compare the whole message, except
    // that a field name is appended where the reader reports one.
    const std::string limit = "json: the request's records would take more than 256 MiB";
    const struct {
        const char* name;
        std::string body;
        std::string error;  // empty: decoded
    } cases[] = {
        {"up to the limit", full + "}", ""},
        {"one record more", "{\"bulky\":" + bulky(fit + 1) + "}", limit + " in field bulky"},
        {"a map past the limit", full + R"(,"attributes":{"a":1}})",
         limit + " in field attributes"},
        {"a free-form value past the limit", full + R"(,"any":[1,2,3,4,5]})", limit},
        {"each body counts on its own", full + "}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so up to 256 MiB of records is released before the next row
        // starts.
        BulkyBatch batch;
        const json::DecodeError err = json::decode(c.body, batch);
        // On success there is no error, which value_or turns into the empty text the row expects.
        // The last row repeats the full body after rows that failed, so the count has to start
        // again even after a decode that stopped midway.
        EXPECT_EQ(err.value_or(""), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(batch.Items.size(), fit);
        }
    }
}

TEST(JsonParse, AnyTextToValue) {
    std::string error;
    auto v =
        json::parse(R"({"alg":"HS256","exp":1700000000,"f":1.5,"big":18446744073709551615,)"
                    R"("huge":123456789012345678901234,"neg":-3,"l":[null,false],"d":1,"d":2})",
                    &error);
    ASSERT_TRUE(v) << error;
    // Integers that fit in 64 signed bits stay int64_t; "big" and "huge" do not fit and become
    // doubles. Of the two "d" keys the later one wins.
    const json::Object want{{"alg", "HS256"},
                            {"exp", int64_t{1700000000}},
                            {"f", 1.5},
                            {"big", 18446744073709551615.0},
                            {"huge", std::strtod("123456789012345678901234", nullptr)},
                            {"neg", int64_t{-3}},
                            {"l", json::Array{nullptr, false}},
                            {"d", int64_t{2}}};
    EXPECT_EQ(*v, json::Value(want));

    // An integer text stays an integer, -0 too; -0.0 is a double.
    auto zeros = json::parse("[-0,-0.0,{\"z\":-0}]");
    ASSERT_TRUE(zeros);
    EXPECT_EQ(*zeros, json::Value(json::Array{int64_t{0}, -0.0, json::object({{"z", 0}})}));
    // Needed beside the comparison above, which cannot tell -0.0 from 0.0.
    EXPECT_TRUE(std::signbit(zeros->as<json::Array>()[1].as<double>()));

    // A bare text is a complete document, and blanks around it are accepted.
    auto scalar = json::parse(" \"x\" ");
    ASSERT_TRUE(scalar);
    EXPECT_EQ(*scalar, json::Value("x"));

    EXPECT_FALSE(json::parse("", &error));
    EXPECT_EQ(error, "unexpected end of JSON input");
    EXPECT_FALSE(json::parse("{\"a\":1}}", &error));
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(error.rfind("invalid JSON: ", 0), 0u) << error;
    // The error pointer may be left out; the failure then shows in the empty result alone.
    EXPECT_FALSE(json::parse("nul"));
}

TEST(JsonRoundTrip, AttributesObjectsComeOutSortedAndCanonical) {
    struct RoundTrip {
        const char* in;
        const char* out;
    };
    // Numbers come out in their shortest form: 1.0 as 1, 1E-7 as 1e-7. The 20-digit integer went
    // through a double, so 17 digits survive and zeros fill the rest. The characters <, > and &
    // are escaped in keys as well as values, and so is U+2028, while é is written as it is.
    const RoundTrip cases[] = {
        {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
        {R"({"z":[1.0,2.5e0,-0.0,1e21,1E-7,100],"<":"<&>"})",
         R"({"\u003c":"\u003c\u0026\u003e","z":[1,2.5,-0,1e+21,1e-7,100]})"},
        {R"({"n":{"y":null,"x":true},"e":{},"l":[]})",
         R"({"e":{},"l":[],"n":{"x":true,"y":null}})"},
        {R"({"u":"\u00e9\u2028","big":12345678901234567890})",
         R"({"big":12345678901234567000,"u":"é\u2028"})"},
    };
    for (const auto& c : cases) {
        Sample s;
        // Each input is wrapped as the "attributes" member, so it passes through the typed
        // reader's free-form object and not through json::parse().
        const std::string body = std::string(R"({"attributes":)") + c.in + "}";
        ASSERT_FALSE(json::decode(body, s)) << c.in;
        ASSERT_TRUE(s.Attributes);
        EXPECT_EQ(json::write(json::Value(*s.Attributes)), c.out);
    }
}

}  // namespace
