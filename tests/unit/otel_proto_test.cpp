// The protobuf readers of the OTLP export requests and the protobuf answer writers. Messages
// are built here with protozero's writer, field by field, so that one content can be written
// in another field order, with unknown fields in between, or with repeated scalars unpacked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"
#include "otel/otlp_proto.h"

namespace otel {
namespace {

using protozero::pbf_writer;

// Protobuf lets a writer choose field order, add fields the reader does not know, and send
// repeated scalars packed or not, without changing the meaning. Each flag switches one of these
// choices on, so a reader has to give the same model for every layout.
struct Layout {
    const char* name;
    // Applies inside submessages as well, because sub() hands the layout down. A KeyValue then
    // carries its value (field 2) before its key (field 1), so a reader cannot rely on having the
    // key when the value arrives.
    bool descendingTags = false;  // fields sorted by falling field number
    // The extra fields are written before a field, so a message without fields stays empty in this
    // layout too.
    bool unknownFields = false;   // one unknown field of each wire type before every field
    // Affects fixed64s() and reals(); the other field writers ignore it.
    bool unpacked = false;        // repeated scalars one per field
};

// The first entry must keep all flags false: it is the default argument of encode(), and tests
// that depend on the order in which fields were added, such as the oneof tests, encode with it.
const Layout kLayouts[] = {{"as written"},
                           {"descending field numbers", true},
                           {"unknown fields", false, true},
                           {"unpacked", false, false, true},
                           {"all at once", true, true, true}};

// A message as a list of fields, which encode() writes in the order and form of a Layout.
class Msg {
  public:
    // The view is copied into the closure because nothing is written until encode() runs, when the
    // caller's buffer may be gone. The same method serves strings, IDs and ready-made submessages,
    // as they share the length-delimited wire type.
    Msg& bytes(uint32_t tag, std::string_view v) {
        return add(
            tag, [tag, v = std::string(v)](pbf_writer& w, const Layout&) { w.add_bytes(tag, v); });
    }
    // Serves bools, enums and plain integers alike, which are all unsigned varints on the wire. A
    // negative integer has to be cast to uint64_t first, as integer() does; it then takes ten
    // bytes.
    Msg& varint(uint32_t tag, uint64_t v) {
        return add(tag, [tag, v](pbf_writer& w, const Layout&) { w.add_uint64(tag, v); });
    }
    Msg& fixed64(uint32_t tag, uint64_t v) {
        return add(tag, [tag, v](pbf_writer& w, const Layout&) { w.add_fixed64(tag, v); });
    }
    // Same eight-byte wire type as fixed64(), for signed values: -7 goes out as its two's
    // complement bits. The number data points use it for their integer value.
    Msg& sfixed64(uint32_t tag, int64_t v) {
        return add(tag, [tag, v](pbf_writer& w, const Layout&) { w.add_sfixed64(tag, v); });
    }
    Msg& real(uint32_t tag, double v) {
        return add(tag, [tag, v](pbf_writer& w, const Layout&) { w.add_double(tag, v); });
    }
    Msg& fixed32(uint32_t tag, uint32_t v) {
        return add(tag, [tag, v](pbf_writer& w, const Layout&) { w.add_fixed32(tag, v); });
    }
    // Captures a copy of the child, so temporaries can be passed and a child can be changed or
    // reused afterwards. The child is encoded only when the parent is, with the parent's layout,
    // which is how a layout reaches the deepest message.
    Msg& sub(uint32_t tag, const Msg& m) {
        return add(tag, [tag, m](pbf_writer& w, const Layout& layout) {
            w.add_message(tag, m.encode(layout));
        });
    }
    // Packed, {1, 2, 3} is one length-delimited field of 24 bytes; unpacked, it is three fixed64
    // fields with the same tag. The reader must accept both forms and give the same vector.
    Msg& fixed64s(uint32_t tag, std::vector<uint64_t> v) {
        return add(tag, [tag, v](pbf_writer& w, const Layout& layout) {
            if (!layout.unpacked) return w.add_packed_fixed64(tag, v.begin(), v.end());
            for (uint64_t x : v) w.add_fixed64(tag, x);
        });
    }
    Msg& reals(uint32_t tag, std::vector<double> v) {
        return add(tag, [tag, v](pbf_writer& w, const Layout& layout) {
            if (!layout.unpacked) return w.add_packed_double(tag, v.begin(), v.end());
            for (double x : v) w.add_double(tag, x);
        });
    }

    // Leaves the message unchanged, since it sorts a copy of the field list; one Msg can therefore
    // be encoded under several layouts or embedded in several parents.
    std::string encode(const Layout& layout = kLayouts[0]) const {
        std::vector<Field> fields = fields_;
        if (layout.descendingTags) {
            // The sort must be stable. Repeated fields share a tag, and their order carries
            // meaning: the seven attributes of the sample span are checked by index, and the last
            // of two equal keys in a kvlist is the one that counts.
            std::stable_sort(fields.begin(), fields.end(),
                             [](const Field& a, const Field& b) { return a.tag > b.tag; });
        }
        std::string out;
        // The writer appends to `out` through a reference, so the string has to be declared before
        // it and outlive it.
        pbf_writer w{out};
        for (const Field& f : fields) {
            if (layout.unknownFields) {
                // These four cover wire types 0, 1, 2 and 5, so the reader has to skip a value of
                // each form to reach the next known field. Their numbers lie far above those of
                // the fields built here; a clash would turn filler into data.
                w.add_uint64(5001, 1234567);
                w.add_fixed64(5002, 42);
                w.add_string(5003, "unknown");
                w.add_fixed32(5004, 7);
            }
            f.write(w, layout);
        }
        return out;
    }

  private:
    // The tag is held beside the closure, which knows it too, because the sort in encode() needs
    // to see it without writing the field.
    struct Field {
        uint32_t tag;
        std::function<void(pbf_writer&, const Layout&)> write;
    };
    // Returns the message itself so that calls can be chained; the order of the calls is the order
    // on the wire unless the layout sorts it.
    Msg& add(uint32_t tag, std::function<void(pbf_writer&, const Layout&)> write) {
        fields_.push_back({tag, std::move(write)});
        return *this;
    }
    std::vector<Field> fields_;
};

// AnyValue and KeyValue.
Msg text(std::string_view s) { return Msg().bytes(1, s); }
Msg boolean(bool b) { return Msg().varint(2, b ? 1 : 0); }
// The cast keeps the two's complement bits: -42 becomes 2^64 - 42, and the reader has to turn that
// back into -42.
Msg integer(int64_t i) { return Msg().varint(3, static_cast<uint64_t>(i)); }
Msg real(double d) { return Msg().real(4, d); }
// An empty list still writes field 5, with length zero. That is what separates an empty array from
// an AnyValue holding no value, which is a plain Msg().
Msg list(const std::vector<Msg>& items) {
    Msg array;
    for (const Msg& item : items) array.sub(1, item);
    return Msg().sub(5, array);
}
// The entries are repeated field 1 of the inner message and keep their order in every layout, so
// duplicate keys can be used to test which one wins.
Msg kvlist(const std::vector<Msg>& entries) {
    Msg entryList;
    for (const Msg& entry : entries) entryList.sub(1, entry);
    return Msg().sub(6, entryList);
}
Msg blob(std::string_view b) { return Msg().bytes(7, b); }
// The value field is written even when `value` is Msg(), which gives an attribute whose value is
// present but holds nothing.
Msg kv(std::string_view key, const Msg& value) { return Msg().bytes(1, key).sub(2, value); }

// An export of one resource holding one scope holding `items` (spans, log records, metrics).
Msg exportOf(const Msg& resource, const Msg& scope, const std::vector<Msg>& items) {
    // The three signals use the same numbers down to this depth: the request holds resource groups
    // in field 1, a group its resource in 1 and its scope group in 2, and the scope group its
    // scope in 1 and its items in 2. That is why one helper serves them all.
    Msg scoped;
    scoped.sub(1, scope);
    for (const Msg& item : items) scoped.sub(2, item);
    return Msg().sub(1, Msg().sub(1, resource).sub(2, scoped));
}

const std::string kTraceID("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10", 16);
// The length is needed because the ID contains a zero byte: without it the string would end after
// de ad be ef. Eight raw bytes are expected back as sixteen lowercase hex digits,
// deadbeef00112233.
const std::string kSpanID("\xde\xad\xbe\xef\x00\x11\x22\x33", 8);
const std::string kParentID("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11", 8);

// Must stay equal in content to kSampleTracesJSON, since the test compares the two reads member by
// member. Fields marked as not carried have no counterpart in the JSON text; they are there to be
// skipped by the reader.
Msg sampleTraces() {
    const Msg resource = Msg()
                             .sub(1, kv("service.name", text("checkout")))
                             .sub(1, kv("host.cores", integer(8)))
                             .varint(2, 3);  // dropped_attributes_count, not carried
    const Msg scope = Msg().bytes(1, "io.kelvra.test").bytes(2, "1.2.0");
    // The end time is the largest uint64_t, 2^64 - 1, which would come out wrong if it passed
    // through a signed integer or a double. The attributes take in every kind of AnyValue,
    // including an array within an array.
    const Msg span = Msg()
                         .bytes(1, kTraceID)
                         .bytes(2, kSpanID)
                         .bytes(3, "rojo=00f067aa0ba902b7")  // trace_state, not carried
                         .bytes(4, kParentID)
                         .bytes(5, "GET /cart")
                         .varint(6, 2)
                         .fixed64(7, 1700000000000000000)
                         .fixed64(8, std::numeric_limits<uint64_t>::max())
                         .sub(9, kv("http.method", text("GET")))
                         .sub(9, kv("retries", integer(-42)))
                         .sub(9, kv("cache.hit", boolean(true)))
                         .sub(9, kv("ratio", real(0.25)))
                         .sub(9, kv("tags", list({text("a"), integer(7), list({boolean(false)})})))
                         .sub(9, kv("meta", kvlist({kv("x", text("y"))})))
                         .sub(9, kv("blob", blob(std::string("\x00\x01", 2))))
                         .sub(11, Msg()
                                      .fixed64(1, 1700000000100000000)
                                      .bytes(2, "retry")
                                      .sub(3, kv("attempt", integer(2))))
                         .sub(13, Msg().bytes(1, kTraceID).bytes(2, kSpanID))  // links, not carried
                         .sub(15, Msg().bytes(2, "upstream timeout").varint(3, 2))
                         .fixed32(16, 0x301);  // flags, not carried
    // The parent ID is present but empty while the trace ID is missing altogether; both must read
    // as empty text. The times are missing too, which must not turn into "0".
    const Msg bare = Msg().bytes(2, kSpanID).bytes(4, "").bytes(5, "idle");
    return exportOf(resource, scope, {span, bare});
}

// The same export in OTLP's JSON mapping, as the JSON reader reads it.
constexpr std::string_view kSampleTracesJSON = R"({"resourceSpans":[{
  "resource":{"attributes":[{"key":"service.name","value":{"stringValue":"checkout"}},
                            {"key":"host.cores","value":{"intValue":"8"}}]},
  "scopeSpans":[{"scope":{"name":"io.kelvra.test","version":"1.2.0"},"spans":[
    {"traceId":"0123456789abcdeffedcba9876543210","spanId":"deadbeef00112233",
     "parentSpanId":"0a0b0c0d0e0f1011","name":"GET /cart","kind":2,
     "startTimeUnixNano":"1700000000000000000","endTimeUnixNano":"18446744073709551615",
     "attributes":[{"key":"http.method","value":{"stringValue":"GET"}},
                   {"key":"retries","value":{"intValue":"-42"}},
                   {"key":"cache.hit","value":{"boolValue":true}},
                   {"key":"ratio","value":{"doubleValue":0.25}},
                   {"key":"tags","value":{"arrayValue":{"values":[{"stringValue":"a"},
                       {"intValue":7},{"arrayValue":{"values":[{"boolValue":false}]}}]}}},
                   {"key":"meta","value":{"kvlistValue":{"values":[{"key":"x","value":{"stringValue":"y"}}]}}},
                   {"key":"blob","value":{"bytesValue":"AAE="}}],
     "events":[{"timeUnixNano":"1700000000100000000","name":"retry",
                "attributes":[{"key":"attempt","value":{"intValue":"2"}}]}],
     "status":{"message":"upstream timeout","code":2}},
    {"spanId":"deadbeef00112233","parentSpanId":"","name":"idle"}]}]}]})";

// Every member of the trace model, for comparing two reads.
std::string dump(const AnyValue& v) {
    // std::to_string writes six decimals, so doubles that differ further down look the same here.
    // That is enough for the sample's 0.25, but a finer value would need its own check.
    std::string out = "{s=" + v.StringValue + " i=" + v.IntValue.text +
                      " d=" + std::to_string(v.DoubleValue) + " b=" + std::to_string(v.BoolValue);
    // The brackets appear only when the array is set, so an empty array ("a=[]") and a missing one
    // give different texts. Nested arrays are dumped through recursion.
    if (v.ArrayValue) {
        out += " a=[";
        for (const AnyValue& item : v.ArrayValue->Values) out += dump(item);
        out += "]";
    }
    return out + "}";
}

// Keeps the order of the attributes, so two reads that differ only in order compare as different.
std::string dump(const std::vector<KeyValue>& attributes) {
    std::string out;
    for (const KeyValue& a : attributes) out += a.Key + ":" + dump(a.Value) + ";";
    return out;
}

// Builds one line for each resource, scope, span and event, which makes a failed comparison
// readable as a line-by-line difference. Values are not escaped; the text is for comparing, not
// for parsing back.
std::string dump(const ExportTraceServiceRequest& request) {
    std::string out;
    for (const ResourceSpans& rs : request.ResourceSpans) {
        out += "resource " + dump(rs.Resource.Attributes) + "\n";
        for (const ScopeSpans& ss : rs.ScopeSpans) {
            out += " scope " + ss.Scope.Name + " " + ss.Scope.Version + "\n";
            for (const OTLPSpan& s : ss.Spans) {
                out += "  span " + s.TraceID + " " + s.SpanID + " " + s.ParentSpanID + " " +
                       s.Name + " " + std::to_string(s.Kind) + " " + s.StartTimeUnixNano + " " +
                       s.EndTimeUnixNano + " " + std::to_string(s.Status.Code) + " " +
                       s.Status.Message + " " + dump(s.Attributes) + "\n";
                for (const Event& e : s.Events) {
                    out += "   event " + e.Name + " " + e.TimeUnixNano + " " + dump(e.Attributes) +
                           "\n";
                }
            }
        }
    }
    return out;
}

// Returns void because the ASSERT macros end the current function with a plain return. They guard
// the indexing that follows, but they end only this helper: the calling test goes on after a
// failure.
void expectSampleTraces(const ExportTraceServiceRequest& request) {
    ASSERT_EQ(request.ResourceSpans.size(), 1u);
    const ResourceSpans& rs = request.ResourceSpans[0];
    ASSERT_EQ(rs.Resource.Attributes.size(), 2u);
    EXPECT_EQ(rs.Resource.Attributes[0].Key, "service.name");
    EXPECT_EQ(rs.Resource.Attributes[0].Value.StringValue, "checkout");
    // The trace model keeps integers as decimal text, so the varint 8 from protobuf and the quoted
    // "8" from JSON meet in the same form.
    EXPECT_EQ(rs.Resource.Attributes[1].Value.IntValue.text, "8");
    ASSERT_EQ(rs.ScopeSpans.size(), 1u);
    EXPECT_EQ(rs.ScopeSpans[0].Scope.Name, "io.kelvra.test");
    EXPECT_EQ(rs.ScopeSpans[0].Scope.Version, "1.2.0");
    const std::vector<OTLPSpan>& spans = rs.ScopeSpans[0].Spans;
    ASSERT_EQ(spans.size(), 2u);

    const OTLPSpan& s = spans[0];
    EXPECT_EQ(s.TraceID, "0123456789abcdeffedcba9876543210");
    EXPECT_EQ(s.SpanID, "deadbeef00112233");
    EXPECT_EQ(s.ParentSpanID, "0a0b0c0d0e0f1011");
    EXPECT_EQ(s.Name, "GET /cart");
    EXPECT_EQ(s.Kind, 2);
    // Times are decimal text in the trace model, whereas the log and metric models hold them as
    // numbers.
    EXPECT_EQ(s.StartTimeUnixNano, "1700000000000000000");
    EXPECT_EQ(s.EndTimeUnixNano, "18446744073709551615");
    EXPECT_EQ(s.Status.Code, 2);
    EXPECT_EQ(s.Status.Message, "upstream timeout");
    ASSERT_EQ(s.Attributes.size(), 7u);
    EXPECT_EQ(s.Attributes[0].Value.StringValue, "GET");
    EXPECT_EQ(s.Attributes[1].Value.IntValue.text, "-42");
    EXPECT_TRUE(s.Attributes[2].Value.BoolValue);
    EXPECT_EQ(s.Attributes[3].Value.DoubleValue, 0.25);
    const AnyValue& tags = s.Attributes[4].Value;
    ASSERT_TRUE(tags.ArrayValue);
    ASSERT_EQ(tags.ArrayValue->Values.size(), 3u);
    EXPECT_EQ(tags.ArrayValue->Values[0].StringValue, "a");
    EXPECT_EQ(tags.ArrayValue->Values[1].IntValue.text, "7");
    ASSERT_TRUE(tags.ArrayValue->Values[2].ArrayValue);
    EXPECT_EQ(tags.ArrayValue->Values[2].ArrayValue->Values.size(), 1u);
    // kvlistValue and bytesValue leave their attribute without a value.
    for (const KeyValue* dropped : {&s.Attributes[5], &s.Attributes[6]}) {
        // Comparing with the dump of a default AnyValue checks that no member was set, while the
        // attribute itself, with its key, must still be in the list.
        EXPECT_EQ(dump(dropped->Value), dump(AnyValue{})) << dropped->Key;
    }
    ASSERT_EQ(s.Events.size(), 1u);
    EXPECT_EQ(s.Events[0].Name, "retry");
    EXPECT_EQ(s.Events[0].TimeUnixNano, "1700000000100000000");
    ASSERT_EQ(s.Events[0].Attributes.size(), 1u);
    EXPECT_EQ(s.Events[0].Attributes[0].Value.IntValue.text, "2");

    // Absent times stay empty text, like absent JSON keys; so do absent and empty IDs.
    const OTLPSpan& bare = spans[1];
    EXPECT_EQ(bare.TraceID, "");
    EXPECT_EQ(bare.ParentSpanID, "");
    EXPECT_EQ(bare.StartTimeUnixNano, "");
    EXPECT_EQ(bare.EndTimeUnixNano, "");
    EXPECT_EQ(bare.Kind, 0);
}

// Checks against two references: the explicit expectations find an error that both readers share,
// and the comparison with the JSON read finds members the expectations leave out, such as the kind
// of the second span.
TEST(OtlpProtoTraces, ReadsEveryFieldInEveryLayoutAsTheJSONReaderDoes) {
    ExportTraceServiceRequest fromJSON;
    // A DecodeError that tests false means success. The JSON text is read once, as the layouts
    // change only the protobuf side.
    ASSERT_FALSE(json::decode(kSampleTracesJSON, fromJSON));
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        ExportTraceServiceRequest request;
        const json::DecodeError err = decodeProto(sampleTraces().encode(layout), request);
        // The streamed message is evaluated only when the assertion fails, so the error is
        // dereferenced only when there is one.
        ASSERT_FALSE(err) << *err;
        expectSampleTraces(request);
        EXPECT_EQ(dump(request), dump(fromJSON));
    }
}

// Unlike the trace model, the log model carries kvlists and bytes, so their converted forms are
// tested here. The four blobs run from zero to three bytes to reach both lengths of base64
// padding, and the integer -9000000000 does not fit into 32 bits.
Msg sampleLogs() {
    const Msg record =
        Msg()
            .fixed64(1, 1700000000000000001)
            .varint(2, 17)
            .bytes(3, "ERROR")
            .sub(5, kvlist({kv("msg", text("boom")), kv("code", integer(-3)),
                            kv("msg", text("last"))}))
            .sub(6, kv("s", text("text")))
            .sub(6, kv("b", boolean(true)))
            .sub(6, kv("i", integer(-9000000000)))
            .sub(6, kv("d", real(1.5)))
            .sub(6, kv("nan", real(std::numeric_limits<double>::quiet_NaN())))
            .sub(6, kv("inf", real(std::numeric_limits<double>::infinity())))
            .sub(6, kv("-inf", real(-std::numeric_limits<double>::infinity())))
            .sub(6, kv("list", list({integer(1), text("two"), list({})})))
            .sub(6, kv("map", kvlist({kv("inner", kvlist({kv("k", boolean(false))}))})))
            .sub(6, kv("bytes0", blob("")))
            .sub(6, kv("bytes1", blob("\x01")))
            .sub(6, kv("bytes2", blob("\x01\x02")))
            .sub(6, kv("bytes3", blob("\xfb\xff\xbf")))
            .sub(6, kv("none", Msg()))
            .varint(7, 1)   // dropped_attributes_count, not carried
            .fixed32(8, 1)  // flags, not carried
            .bytes(9, kTraceID)
            .bytes(10, kSpanID)
            .fixed64(11, 1700000000000000002)
            .bytes(12, "evt");  // event_name, not carried
    // The second record has no fields at all. It must still appear in the result, with default
    // values.
    return exportOf(Msg().sub(1, kv("service.name", text("api"))), Msg().bytes(1, "log4k"),
                    {record, Msg()});
}

void expectSampleLogs(const ExportLogsServiceRequest& request) {
    ASSERT_EQ(request.ResourceLogs.size(), 1u);
    const ResourceLogs& rl = request.ResourceLogs[0];
    ASSERT_EQ(rl.Resource.Attributes.size(), 1u);
    EXPECT_EQ(rl.Resource.Attributes[0].Value.StringValue, "api");
    ASSERT_EQ(rl.ScopeLogs.size(), 1u);
    EXPECT_EQ(rl.ScopeLogs[0].Scope.Name, "log4k");
    ASSERT_EQ(rl.ScopeLogs[0].LogRecords.size(), 2u);

    const LogRecord& r = rl.ScopeLogs[0].LogRecords[0];
    // At this size neighbouring doubles are 256 apart, so the final 1 and 2 of the two times would
    // be lost if the reader went through a double.
    EXPECT_EQ(r.TimeUnixNano.value, 1700000000000000001u);
    EXPECT_EQ(r.ObservedTimeUnixNano.value, 1700000000000000002u);
    EXPECT_EQ(r.SeverityNumber, 17);
    EXPECT_EQ(r.SeverityText, "ERROR");
    EXPECT_EQ(r.TraceID, "0123456789abcdeffedcba9876543210");
    EXPECT_EQ(r.SpanID, "deadbeef00112233");
    // A key given twice in a kvlistValue keeps its last value.
    EXPECT_EQ(r.Body.value, json::Value(json::Object{{"code", json::Value(int64_t{-3})},
                                                     {"msg", json::Value("last")}}));

    // Listed in the order the attributes were written, as the loop below compares by index. The
    // non-finite doubles are expected as strings, since JSON has no number for them. For "bytes3",
    // fb ff bf splits into the six-bit groups 62 63 62 63, hence "+/+/", which pins the standard
    // base64 alphabet rather than the URL one.
    const std::vector<std::pair<std::string, json::Value>> want = {
        {"s", json::Value("text")},
        {"b", json::Value(true)},
        {"i", json::Value(int64_t{-9000000000})},
        {"d", json::Value(1.5)},
        {"nan", json::Value("NaN")},
        {"inf", json::Value("Infinity")},
        {"-inf", json::Value("-Infinity")},
        {"list", json::Value(json::Array{json::Value(int64_t{1}), json::Value("two"),
                                         json::Value(json::Array{})})},
        {"map", json::Value(
                    json::Object{{"inner", json::Value(json::Object{{"k", json::Value(false)}})}})},
        {"bytes0", json::Value("")},
        {"bytes1", json::Value("AQ==")},
        {"bytes2", json::Value("AQI=")},
        {"bytes3", json::Value("+/+/")},
        {"none", json::Value(nullptr)},
    };
    // Must be an ASSERT: the loop indexes the attributes by the size of `want`.
    ASSERT_EQ(r.Attributes.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.Attributes[i].Key, want[i].first);
        EXPECT_EQ(r.Attributes[i].Value.value, want[i].second) << want[i].first;
    }

    const LogRecord& empty = rl.ScopeLogs[0].LogRecords[1];
    EXPECT_EQ(empty.TimeUnixNano.value, 0u);
    // A record without a body holds JSON null, the same as an AnyValue with no member set.
    EXPECT_TRUE(empty.Body.value.isNull());
    EXPECT_EQ(empty.TraceID, "");
}

TEST(OtlpProtoLogs, ReadsEveryFieldInEveryLayout) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        ExportLogsServiceRequest request;
        const json::DecodeError err = decodeProto(sampleLogs().encode(layout), request);
        ASSERT_FALSE(err) << *err;
        expectSampleLogs(request);
    }
}

// The tag is a parameter because the point types number their attributes differently: 7 in number
// and summary points, 9 in histogram points and 1 in exponential ones. The result is returned by
// value so that more fields can be chained onto it.
Msg pointAttribute(uint32_t tag) { return Msg().sub(tag, kv("core", integer(3))); }

// Holds one metric of each kind, told apart by the field that carries its data: 5, 7, 9, 10 or 11.
// The gauge has a double value and no flags, the sum an integer value with flags but no start
// time, so the defaults of missing fields are checked as well.
Msg sampleMetrics() {
    const Msg gauge =
        Msg()
            .bytes(1, "cpu")
            .bytes(2, "CPU use")
            .bytes(3, "1")
            .sub(5, Msg().sub(1, pointAttribute(7).fixed64(2, 10).fixed64(3, 20).real(4, 0.5)));
    const Msg sum = Msg()
                        .bytes(1, "requests")
                        .sub(7, Msg()
                                    .sub(1, Msg().fixed64(3, 30).sfixed64(6, -7).varint(8, 1))
                                    .varint(2, 2)
                                    .varint(3, 1));
    // Three bucket counts go with two bounds, as the last bucket has no upper bound. Counts and
    // bounds are the two repeated scalars that the unpacked layout splits into single fields.
    const Msg histogram = Msg()
                              .bytes(1, "latency")
                              .sub(9, Msg()
                                          .sub(1, pointAttribute(9)
                                                      .fixed64(2, 40)
                                                      .fixed64(3, 50)
                                                      .fixed64(4, 6)
                                                      .real(5, 12.5)
                                                      .fixed64s(6, {1, 2, 3})
                                                      .reals(7, {0.1, 1.0})
                                                      .varint(10, 1)
                                                      .real(11, 0.01))  // min, not carried
                                          .varint(2, 1));
    const Msg exponential =
        Msg()
            .bytes(1, "sizes")
            .sub(10,
                 Msg()
                     .sub(1, pointAttribute(1)
                                 .fixed64(3, 60)
                                 .fixed64(4, 4)
                                 .real(5, 8)
                                 .varint(6, 3)                             // scale, not carried
                                 .sub(8, Msg().varint(1, 2).varint(2, 5))  // positive, not carried
                                 .varint(10, 1))
                     .varint(2, 2));
    // Field 6 is a submessage per quantile here, with the quantile in field 1 and its value in 2,
    // while in a histogram point the same number holds the bucket counts. Field meanings belong to
    // the message type, not to the number alone.
    const Msg summary =
        Msg().bytes(1, "rpc").sub(11, Msg().sub(1, pointAttribute(7)
                                                       .fixed64(3, 70)
                                                       .fixed64(4, 3)
                                                       .real(5, 9)
                                                       .sub(6, Msg().real(1, 0.5).real(2, 2))
                                                       .sub(6, Msg().real(1, 0.99).real(2, 4))));
    return exportOf(Msg().sub(1, kv("host.name", text("db1"))), Msg().bytes(2, "0.9"),
                    {gauge, sum, histogram, exponential, summary});
}

// Shared by the four point types that were built with pointAttribute(); the sum's point has no
// attributes.
void expectPointAttribute(const std::vector<Attribute>& attributes) {
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].Key, "core");
    EXPECT_EQ(attributes[0].Value.value, json::Value(int64_t{3}));
}

void expectSampleMetrics(const ExportMetricsServiceRequest& request) {
    ASSERT_EQ(request.ResourceMetrics.size(), 1u);
    const ResourceMetrics& rm = request.ResourceMetrics[0];
    ASSERT_EQ(rm.Resource.Attributes.size(), 1u);
    EXPECT_EQ(rm.Resource.Attributes[0].Value.StringValue, "db1");
    ASSERT_EQ(rm.ScopeMetrics.size(), 1u);
    EXPECT_EQ(rm.ScopeMetrics[0].Scope.Version, "0.9");
    const std::vector<Metric>& metrics = rm.ScopeMetrics[0].Metrics;
    ASSERT_EQ(metrics.size(), 5u);
    for (const Metric& m : metrics) {
        // Adds five booleans as integers, so a reader that leaves a second kind set, or sets none,
        // fails for that metric. The later checks look at the expected kind alone and would miss a
        // surplus one.
        const int kinds = m.Gauge.has_value() + m.Sum.has_value() + m.Histogram.has_value() +
                          m.ExponentialHistogram.has_value() + m.Summary.has_value();
        EXPECT_EQ(kinds, 1) << m.Name;
    }

    EXPECT_EQ(metrics[0].Name, "cpu");
    ASSERT_TRUE(metrics[0].Gauge);
    ASSERT_EQ(metrics[0].Gauge->DataPoints.size(), 1u);
    const NumberDataPoint& g = metrics[0].Gauge->DataPoints[0];
    expectPointAttribute(g.Attributes);
    EXPECT_EQ(g.StartTimeUnixNano.value, 10u);
    EXPECT_EQ(g.TimeUnixNano.value, 20u);
    // `set` tells a value that was sent from the zero of a missing field. For the two members of
    // the number oneof it also tells which of them holds the value.
    EXPECT_TRUE(g.AsDouble.set);
    EXPECT_EQ(g.AsDouble.value, 0.5);
    EXPECT_FALSE(g.AsInt.set);
    EXPECT_EQ(g.Flags, 0);

    ASSERT_TRUE(metrics[1].Sum);
    // The wire carries 2 for this sum and for the exponential histogram, and 1 for the plain
    // histogram, which must come out as delta.
    EXPECT_EQ(metrics[1].Sum->AggregationTemporality, kTemporalityCumulative);
    EXPECT_TRUE(metrics[1].Sum->IsMonotonic);
    ASSERT_EQ(metrics[1].Sum->DataPoints.size(), 1u);
    const NumberDataPoint& s = metrics[1].Sum->DataPoints[0];
    EXPECT_EQ(s.StartTimeUnixNano.value, 0u);
    EXPECT_EQ(s.TimeUnixNano.value, 30u);
    EXPECT_FALSE(s.AsDouble.set);
    EXPECT_TRUE(s.AsInt.set);
    EXPECT_EQ(s.AsInt.value, -7);
    // The sample wrote flags of 1 in field 8, the number that flags have in a number point; the
    // histogram types carry theirs in field 10.
    EXPECT_EQ(s.Flags, kFlagNoRecordedValue);

    ASSERT_TRUE(metrics[2].Histogram);
    EXPECT_EQ(metrics[2].Histogram->AggregationTemporality, kTemporalityDelta);
    ASSERT_EQ(metrics[2].Histogram->DataPoints.size(), 1u);
    const HistogramDataPoint& h = metrics[2].Histogram->DataPoints[0];
    expectPointAttribute(h.Attributes);
    EXPECT_EQ(h.StartTimeUnixNano.value, 40u);
    EXPECT_EQ(h.TimeUnixNano.value, 50u);
    EXPECT_EQ(h.Count.value, 6u);
    EXPECT_TRUE(h.Sum.set);
    EXPECT_EQ(h.Sum.value, 12.5);
    ASSERT_EQ(h.BucketCounts.size(), 3u);
    EXPECT_EQ(h.BucketCounts[0].value, 1u);
    EXPECT_EQ(h.BucketCounts[2].value, 3u);
    // Exact comparison is right here: a double travels as its eight bytes, so no rounding can take
    // place.
    EXPECT_EQ(h.ExplicitBounds, (std::vector<double>{0.1, 1.0}));
    EXPECT_EQ(h.Flags, 1);

    ASSERT_TRUE(metrics[3].ExponentialHistogram);
    EXPECT_EQ(metrics[3].ExponentialHistogram->AggregationTemporality, kTemporalityCumulative);
    ASSERT_EQ(metrics[3].ExponentialHistogram->DataPoints.size(), 1u);
    const ExponentialHistogramDataPoint& e = metrics[3].ExponentialHistogram->DataPoints[0];
    expectPointAttribute(e.Attributes);
    EXPECT_EQ(e.TimeUnixNano.value, 60u);
    EXPECT_EQ(e.Count.value, 4u);
    EXPECT_TRUE(e.Sum.set);
    EXPECT_EQ(e.Sum.value, 8);
    EXPECT_EQ(e.Flags, 1);

    ASSERT_TRUE(metrics[4].Summary);
    ASSERT_EQ(metrics[4].Summary->DataPoints.size(), 1u);
    const SummaryDataPoint& q = metrics[4].Summary->DataPoints[0];
    expectPointAttribute(q.Attributes);
    EXPECT_EQ(q.TimeUnixNano.value, 70u);
    EXPECT_EQ(q.Count.value, 3u);
    EXPECT_EQ(q.Sum.value, 9);
    ASSERT_EQ(q.QuantileValues.size(), 2u);
    EXPECT_EQ(q.QuantileValues[1].Quantile.value, 0.99);
    EXPECT_EQ(q.QuantileValues[1].Value.value, 4);
}

TEST(OtlpProtoMetrics, ReadsEveryKindInEveryLayout) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        ExportMetricsServiceRequest request;
        const json::DecodeError err = decodeProto(sampleMetrics().encode(layout), request);
        ASSERT_FALSE(err) << *err;
        expectSampleMetrics(request);
    }
}

// The data points of a histogram given as `point` in one Metric.
HistogramDataPoint histogramPoint(const Msg& point) {
    ExportMetricsServiceRequest request;
    const Msg metric = Msg().sub(9, Msg().sub(1, point));
    const json::DecodeError err = decodeProto(exportOf(Msg(), Msg(), {metric}).encode(), request);
    // EXPECT instead of ASSERT, because an ASSERT needs a function returning void. Execution
    // therefore goes on after a failed decode, and at() then throws on an empty list instead of
    // reading past it.
    EXPECT_FALSE(err) << *err;
    return request.ResourceMetrics.at(0).ScopeMetrics.at(0).Metrics.at(0).Histogram->DataPoints.at(
        0);
}

TEST(OtlpProtoMetrics, PackedAndSingleRepeatedValuesAppendInOrder) {
    // Field 6 arrives as packed {1, 2}, single 3 and packed {4}; field 7 as single 0.5 and packed
    // {1, 2}. A reader that replaced the vector for each packed field would keep just the last
    // part, {4} for the counts.
    const HistogramDataPoint p = histogramPoint(
        Msg().fixed64s(6, {1, 2}).fixed64(6, 3).fixed64s(6, {4}).real(7, 0.5).reals(7, {1, 2}));
    std::vector<uint64_t> counts;
    for (const Uint64& c : p.BucketCounts) counts.push_back(c.value);
    EXPECT_EQ(counts, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(p.ExplicitBounds, (std::vector<double>{0.5, 1, 2}));
    EXPECT_FALSE(p.Sum.set);
}

TEST(OtlpProtoMetrics, TheLastMemberOfAOneofWins) {
    // Both number fields are sent in one point, the double first, so the integer 9 must win and
    // the double be cleared. The second point of the metric below sends them the other way round.
    // The default layout is needed, as sorting the tags would change which one comes last.
    const Msg point = Msg().real(4, 1.5).sfixed64(6, 9);
    const Msg metric = Msg()
                           .sub(5, Msg().sub(1, Msg().real(4, 2)))
                           .sub(7, Msg().sub(1, point))
                           .sub(7, Msg().sub(1, Msg().sfixed64(6, 10).real(4, 2.5)));
    ExportMetricsServiceRequest request;
    ASSERT_FALSE(decodeProto(exportOf(Msg(), Msg(), {metric}).encode(), request));
    const Metric& m = request.ResourceMetrics[0].ScopeMetrics[0].Metrics[0];
    // The gauge came first and the sum displaced it, as kinds of a metric exclude each other. Two
    // sums in a row are the same member, so they merge instead.
    EXPECT_FALSE(m.Gauge);
    ASSERT_TRUE(m.Sum);
    // The second sum merges into the first.
    ASSERT_EQ(m.Sum->DataPoints.size(), 2u);
    EXPECT_FALSE(m.Sum->DataPoints[0].AsDouble.set);
    EXPECT_EQ(m.Sum->DataPoints[0].AsInt.value, 9);
    EXPECT_FALSE(m.Sum->DataPoints[1].AsInt.set);
    EXPECT_EQ(m.Sum->DataPoints[1].AsDouble.value, 2.5);
}

TEST(OtlpProtoValues, TheLastMemberOfAnyValueWinsInBothModels) {
    // Each AnyValue holds several members: the last one is kept, and a second arrayValue adds
    // to the first.
    const Msg text5 = text("x").varint(3, 5);
    const Msg listThenText = list({integer(1)}).bytes(1, "t");
    // The two models part here. The trace model has no place for a kvlist, so the empty one merely
    // clears the earlier text and leaves no value; the log model keeps it as an empty object.
    const Msg textThenKvlist = text("t").sub(6, Msg());
    const Msg twoLists = list({integer(1)}).sub(5, Msg().sub(1, integer(2)));

    const Msg span = Msg()
                         .sub(9, kv("a", text5))
                         .sub(9, kv("b", listThenText))
                         .sub(9, kv("c", textThenKvlist))
                         .sub(9, kv("d", twoLists));
    ExportTraceServiceRequest traces;
    ASSERT_FALSE(decodeProto(exportOf(Msg(), Msg(), {span}).encode(), traces));
    const std::vector<KeyValue>& a = traces.ResourceSpans[0].ScopeSpans[0].Spans[0].Attributes;
    ASSERT_EQ(a.size(), 4u);
    // Shows that the earlier text "x" was cleared when the integer came, not just joined by it.
    EXPECT_EQ(dump(a[0].Value), "{s= i=5 d=0.000000 b=0}");
    EXPECT_EQ(dump(a[1].Value), "{s=t i= d=0.000000 b=0}");
    EXPECT_EQ(dump(a[2].Value), "{s= i= d=0.000000 b=0}");
    EXPECT_EQ(dump(a[3].Value),
              "{s= i= d=0.000000 b=0 a=[{s= i=1 d=0.000000 b=0}{s= i=2 "
              "d=0.000000 b=0}]}");

    const Msg record = Msg()
                           .sub(6, kv("a", text5))
                           .sub(6, kv("b", listThenText))
                           .sub(6, kv("c", textThenKvlist))
                           .sub(6, kv("d", twoLists));
    ExportLogsServiceRequest logs;
    ASSERT_FALSE(decodeProto(exportOf(Msg(), Msg(), {record}).encode(), logs));
    const std::vector<Attribute>& p = logs.ResourceLogs[0].ScopeLogs[0].LogRecords[0].Attributes;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].Value.value, json::Value(int64_t{5}));
    EXPECT_EQ(p[1].Value.value, json::Value("t"));
    EXPECT_EQ(p[2].Value.value, json::Value(json::Object{}));
    EXPECT_EQ(p[3].Value.value,
              json::Value(json::Array{json::Value(int64_t{1}), json::Value(int64_t{2})}));
}

TEST(OtlpProtoValues, TextsAreRepairedToValidUTF8) {
    // The byte ff cannot occur in UTF-8, and c3 opens a two-byte sequence that "(" does not
    // continue. Each becomes one U+FFFD, written ef bf bd, while the "(" after the broken sequence
    // must survive.
    const std::string bad = "a\xff\xc3(b";
    const std::string repaired = "a\xef\xbf\xbd\xef\xbf\xbd(b";
    // The broken text is placed in a name, a key and a value, and below in a scope name, a
    // severity text and a log body, because each can pass through a different part of the reader.
    // The valid non-ASCII text must come through unchanged.
    const Msg span =
        Msg().bytes(5, bad).sub(9, kv(bad, text(bad))).sub(9, kv("ok", text("Grüße ✓")));
    ExportTraceServiceRequest traces;
    ASSERT_FALSE(decodeProto(exportOf(Msg(), Msg().bytes(1, bad), {span}).encode(), traces));
    const ScopeSpans& ss = traces.ResourceSpans[0].ScopeSpans[0];
    EXPECT_EQ(ss.Scope.Name, repaired);
    EXPECT_EQ(ss.Spans[0].Name, repaired);
    EXPECT_EQ(ss.Spans[0].Attributes[0].Key, repaired);
    EXPECT_EQ(ss.Spans[0].Attributes[0].Value.StringValue, repaired);
    EXPECT_EQ(ss.Spans[0].Attributes[1].Value.StringValue, "Grüße ✓");

    const Msg record = Msg().bytes(3, bad).sub(5, kvlist({kv(bad, text(bad))}));
    ExportLogsServiceRequest logs;
    ASSERT_FALSE(decodeProto(exportOf(Msg(), Msg(), {record}).encode(), logs));
    const LogRecord& r = logs.ResourceLogs[0].ScopeLogs[0].LogRecords[0];
    EXPECT_EQ(r.SeverityText, repaired);
    EXPECT_EQ(r.Body.value, json::Value(json::Object{{repaired, json::Value(repaired)}}));
}

// An AnyValue `levels` deep: arrays (or kvlists) inside each other around a text. Written
// straight to bytes, as a deep tree of Msg would take long to copy.
std::string nested(int levels, bool kvlists) {
    // The text itself counts as the first level and the loop starts at 1, so nested(64) is 63
    // containers around a text.
    std::string value = text("core").encode();
    for (int i = 1; i < levels; ++i) {
        std::string wrapped;
        {
            // A nested writer fills in its length when it is destroyed. The inner block ends all
            // writers, innermost first, before `wrapped` is moved; moving it earlier would take a
            // message whose lengths are not yet written.
            pbf_writer any{wrapped};
            pbf_writer items{any, kvlists ? 6u : 5u};
            if (kvlists) {
                pbf_writer entry{items, 1};
                entry.add_string(1, "k");
                entry.add_message(2, value);
            } else {
                items.add_message(1, value);
            }
        }
        value = std::move(wrapped);
    }
    return value;
}

using Decode = std::function<json::DecodeError(const std::string&)>;

Decode traces() {
    // Each call decodes into a new model, so cases cannot influence one another.
    return [](const std::string& bytes) {
        ExportTraceServiceRequest out;
        return decodeProto(bytes, out);
    };
}
Decode logs() {
    return [](const std::string& bytes) {
        ExportLogsServiceRequest out;
        return decodeProto(bytes, out);
    };
}
Decode metrics() {
    return [](const std::string& bytes) {
        ExportMetricsServiceRequest out;
        return decodeProto(bytes, out);
    };
}

std::string spanExport(const Msg& span) { return exportOf(Msg(), Msg(), {span}).encode(); }
std::string logExport(const Msg& record) { return exportOf(Msg(), Msg(), {record}).encode(); }
// Takes an AnyValue already encoded and embeds it as bytes, which looks the same on the wire as a
// submessage. This way the value can be very deep or malformed, which Msg would not build as
// easily.
std::string spanAttributeExport(const std::string& value) {
    return spanExport(Msg().sub(9, Msg().bytes(1, "k").bytes(2, value)));
}
std::string logBodyExport(const std::string& value) { return logExport(Msg().bytes(5, value)); }

TEST(OtlpProtoValues, NestingIsLimitedTo64Levels) {
    for (bool kvlists : {false, true}) {
        SCOPED_TRACE(kvlists ? "kvlistValue" : "arrayValue");
        // 64 levels pass and 65 fail, which fixes the limit exactly. The depth of 5000 lies far
        // beyond it and must give the same error. Trace attributes and log bodies are both tried,
        // as they end up in different models.
        EXPECT_FALSE(traces()(spanAttributeExport(nested(64, kvlists))));
        EXPECT_FALSE(logs()(logBodyExport(nested(64, kvlists))));
        for (const std::string& tooDeep : {nested(65, kvlists), nested(5000, kvlists)}) {
            const std::string_view want = "proto: AnyValue nested deeper than 64 levels";
            EXPECT_EQ(traces()(spanAttributeExport(tooDeep)), want);
            EXPECT_EQ(logs()(logBodyExport(tooDeep)), want);
        }
    }
    ExportLogsServiceRequest deepest;
    ASSERT_FALSE(decodeProto(logBodyExport(nested(64, false)), deepest));
    const json::Value* v = &deepest.ResourceLogs[0].ScopeLogs[0].LogRecords[0].Body.value;
    // 63 steps lead from the outermost array to the text at level 64. This checks that the deepest
    // accepted value is really kept, not cut off silently.
    for (int i = 1; i < 64; ++i) v = &v->as<json::Array>().at(0);
    EXPECT_EQ(*v, json::Value("core"));
}

TEST(OtlpProtoMalformed, EveryTruncationFails) {
    // Each sample holds a single top-level field, so no shorter prefix is a whole message.
    const std::pair<std::string, Decode> samples[] = {{sampleTraces().encode(), traces()},
                                                      {sampleLogs().encode(), logs()},
                                                      {sampleMetrics().encode(), metrics()}};
    for (const auto& [bytes, decode] : samples) {
        ASSERT_FALSE(decode(bytes));
        // Starts at 1 because the empty prefix is a valid message: it decodes to an empty request.
        for (size_t n = 1; n < bytes.size(); ++n) {
            const json::DecodeError err = decode(bytes.substr(0, n));
            EXPECT_TRUE(err) << "prefix of " << n << " of " << bytes.size() << " bytes";
        }
    }
}

// Damaged copies of the samples decode or fail, but never read outside their bytes (run under
// the sanitizers to see that).
TEST(OtlpProtoMalformed, DamagedMessagesAreReadSafely) {
    const std::pair<std::string, Decode> samples[] = {{sampleTraces().encode(), traces()},
                                                      {sampleLogs().encode(), logs()},
                                                      {sampleMetrics().encode(), metrics()}};
    // The fixed seed makes the damage the same in each run, so a failure can be reproduced.
    // Changing the order or number of the random() calls changes all later cases.
    std::mt19937 random(20240611);
    for (const auto& [bytes, decode] : samples) {
        for (int i = 0; i < 3000; ++i) {
            std::string damaged = bytes;
            // Overwrites one to three bytes. A position may be hit twice or get the value it
            // already had, so some copies can still be valid.
            for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
                damaged[random() % damaged.size()] = static_cast<char>(random());
            }
            // The result is ignored on purpose, since both outcomes are allowed; what counts is
            // that the call returns.
            decode(damaged);
        }
    }
}

TEST(OtlpProtoMalformed, BadMessagesGiveTheirError) {
    // A ResourceSpans of 2^32 + 2 bytes holding only an unknown varint; protozero alone would
    // take the length modulo 2^32 and read a valid message.
    const std::string wrappedLength = "\x0a\x82\x80\x80\x80\x10\x18\x01";
    // A field's key is its number times eight plus the wire type. So 10 80 is field 2 as a varint
    // whose continuation never comes, 0b 0c opens and closes a group in field 1, and 0a 64
    // announces 100 bytes where three follow. The wrong-type cases also pin the message name in
    // the error, which shows that the reader reports the innermost message.
    const struct {
        const char* name;
        Decode decode;
        std::string bytes;
        std::string want;
    } cases[] = {
        {"span ID as varint", traces(), spanExport(Msg().varint(2, 5)),
         "proto: field 2 of Span has wire type 0, want 2"},
        {"start time as varint", traces(), spanExport(Msg().varint(7, 5)),
         "proto: field 7 of Span has wire type 0, want 1"},
        {"kind as bytes", traces(), spanExport(Msg().bytes(6, "x")),
         "proto: field 6 of Span has wire type 2, want 0"},
        {"status code as fixed64", traces(), spanExport(Msg().sub(15, Msg().fixed64(3, 1))),
         "proto: field 3 of Status has wire type 1, want 0"},
        {"double value as fixed32", traces(), spanAttributeExport(Msg().fixed32(4, 1).encode()),
         "proto: field 4 of AnyValue has wire type 5, want 1"},
        {"kvlist entry value as varint", logs(),
         logExport(Msg().sub(5, Msg().sub(6, Msg().sub(1, Msg().varint(2, 1))))),
         "proto: field 2 of KeyValue has wire type 0, want 2"},
        {"log body as varint", logs(), logExport(Msg().varint(5, 1)),
         "proto: field 5 of LogRecord has wire type 0, want 2"},
        {"resource as fixed32", logs(), Msg().sub(1, Msg().fixed32(1, 0)).encode(),
         "proto: field 1 of ResourceLogs has wire type 5, want 2"},
        {"bucket counts as varint", metrics(),
         exportOf(Msg(), Msg(), {Msg().sub(9, Msg().sub(1, Msg().varint(6, 1)))}).encode(),
         "proto: field 6 of HistogramDataPoint has wire type 0, want 1 or 2"},
        {"as_int as varint", metrics(),
         exportOf(Msg(), Msg(), {Msg().sub(5, Msg().sub(1, Msg().varint(6, 1)))}).encode(),
         "proto: field 6 of NumberDataPoint has wire type 0, want 1"},
        {"packed bounds of 12 bytes", metrics(),
         exportOf(Msg(), Msg(), {Msg().sub(9, Msg().sub(1, Msg().bytes(7, "123456789012")))})
             .encode(),
         "proto: packed field length is not a multiple of its element size"},
        {"length beyond the buffer", traces(), std::string("\x0a\x64") + "abc",
         "proto: truncated message"},
        {"length of 2^32 + 2", traces(), wrappedLength, "proto: truncated message"},
        {"varint cut short", traces(), "\x10\x80", "proto: truncated message"},
        {"varint of 11 bytes", traces(),
         std::string(1, '\x10').append(10, '\xff').append(1, '\x01'),
         "proto: varint longer than 10 bytes"},
        {"group", traces(), "\x0b\x0c", "proto: unsupported wire type"},
        {"field number 0", metrics(), std::string("\x02\x00", 2), "proto: invalid field number"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decode(c.bytes), c.want) << c.name;
    }
}

// Writes seven bits per byte, lowest first, with the high bit set on all but the last. For 300 the
// loop emits ac and leaves 2, giving ac 02; zero skips the loop and gives a single 00.
std::string varint(uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    return out + static_cast<char>(v);
}
std::string lengthDelimited(int field, const std::string& bytes) {
    // The key is written as a single byte, which holds for field numbers up to 15: 15 << 3 | 2 is
    // 122, while 16 would need a two-byte varint. The size needs the real varint, as the lists
    // below run to megabytes.
    return static_cast<char>(field << 3 | 2) + varint(bytes.size()) + bytes;
}

// Empty items cost two bytes each on the wire but a whole record each in memory: a request
// is refused before its records would take more than 256 MiB, and legitimate sizes pass.
TEST(OtlpProtoMalformed, RecordsOfEmptyItemsAreBounded) {
    const std::string_view want = "proto: the request's records would take more than 256 MiB";
    // Items are field 2 of the scope message, scopes field 2 of the resource message, in all
    // three exports; data points sit one level lower, in a gauge (field 5) of a metric.
    const auto request = [](size_t items, bool points) {
        std::string item = points ? lengthDelimited(5, lengthDelimited(1, "")) : "";
        std::string list;
        // Built from raw strings because a Msg would keep a closure for each of the millions of
        // items. An empty item is the two bytes 12 00.
        for (size_t i = 0; i < items; ++i) list += lengthDelimited(2, item);
        // Wraps the list in a scope group and a resource group. Two empty items give 0a 06 12 04
        // 12 00 12 00.
        return lengthDelimited(1, lengthDelimited(2, list));
    };
    const struct {
        const char* name;
        Decode decode;
        bool points;
    } cases[] = {
        {"spans", traces(), false}, {"log records", logs(), false}, {"metrics", metrics(), false}};
    for (const auto& c : cases) {
        EXPECT_FALSE(c.decode(request(10000, c.points))) << c.name;
        // Four million items are just 8 MB on the wire, but 256 MiB shared among them leaves about
        // 67 bytes each, which a record of these types is expected to exceed. The 10,000 items
        // above stay far below the limit.
        EXPECT_EQ(c.decode(request(4'000'000, c.points)), want) << c.name;
    }
    // The data points of one gauge, a smaller record each.
    std::string points;
    // More items than before are needed as the record is smaller: with five million points the
    // limit is crossed at about 54 bytes each.
    for (int i = 0; i < 5'000'000; ++i) points += lengthDelimited(1, "");
    const std::string oneGauge =
        lengthDelimited(1, lengthDelimited(2, lengthDelimited(2, lengthDelimited(5, points))));
    EXPECT_EQ(metrics()(oneGauge), want);
}

TEST(OtlpProto, AnEmptyRequestIsAnEmptyModel) {
    ExportTraceServiceRequest traces;
    // The model is filled first so that the next call shows that decoding replaces the old
    // content. Without this step a reader that merely added to the model would pass as well.
    ASSERT_FALSE(decodeProto(sampleTraces().encode(), traces));
    ASSERT_FALSE(decodeProto("", traces));
    EXPECT_TRUE(traces.ResourceSpans.empty());
    ExportLogsServiceRequest logs;
    ASSERT_FALSE(decodeProto("", logs));
    EXPECT_TRUE(logs.ResourceLogs.empty());
    ExportMetricsServiceRequest metrics;
    ASSERT_FALSE(decodeProto("", metrics));
    EXPECT_TRUE(metrics.ResourceMetrics.empty());
}

// The fields of a message as "tag=value" texts: varints in decimal, bytes as they are.
std::vector<std::string> fieldsOf(std::string_view bytes) {
    // The texts are copies, so the result may outlive `bytes`, and callers can pass a temporary. A
    // submessage appears as its raw bytes after the "tag=" prefix; cutting the prefix off and
    // calling this again reads the next level.
    std::vector<std::string> out;
    protozero::pbf_reader r{bytes};
    while (r.next()) {
        const std::string tag = std::to_string(r.tag()) + "=";
        // Handles varint and length-delimited fields, the two forms the answers use. get_view() is
        // not valid for a fixed32 or fixed64 field, so an answer that gained one would need a
        // further branch. The value must be fetched before next() is called again.
        if (r.wire_type() == protozero::pbf_wire_type::varint)
            out.push_back(tag + std::to_string(r.get_int64()));
        else
            out.push_back(tag + std::string(r.get_view()));
    }
    return out;
}

TEST(OtlpProtoAnswers, ExportResponseCarriesPartialSuccessOnlyWhenNeeded) {
    using ::testing::ElementsAre;
    // Nothing rejected and nothing to say gives an empty body, which is a valid message without
    // partial_success.
    EXPECT_EQ(encodeExportResponse(0, ""), "");

    std::vector<std::string> outer = fieldsOf(encodeExportResponse(3, "bad span"));
    ASSERT_EQ(outer.size(), 1u);
    ASSERT_EQ(outer[0].substr(0, 2), "1=");
    // The outer field 1 is partial_success, and substr(2) removes its "1=". Inside, field 1 is the
    // number of rejected items and field 2 the message, expected in this order.
    EXPECT_THAT(fieldsOf(outer[0].substr(2)), ElementsAre("1=3", "2=bad span"));

    outer = fieldsOf(encodeExportResponse(0, "warning"));
    ASSERT_EQ(outer.size(), 1u);
    // A message without rejected items still needs partial_success, but the zero count is left
    // out. The case after it is the reverse: a count with no message leaves field 2 out.
    EXPECT_THAT(fieldsOf(outer[0].substr(2)), ElementsAre("2=warning"));

    outer = fieldsOf(encodeExportResponse(7, ""));
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_THAT(fieldsOf(outer[0].substr(2)), ElementsAre("1=7"));
}

TEST(OtlpProtoAnswers, StatusCarriesCodeAndMessage) {
    using ::testing::ElementsAre;
    // The code goes into field 1 and the text into field 2. Zero and empty text are omitted, as
    // usual for protobuf defaults, so code 0 without a message is an empty body.
    EXPECT_THAT(fieldsOf(encodeStatus(kStatusInvalidArgument, "proto: truncated message")),
                ElementsAre("1=3", "2=proto: truncated message"));
    EXPECT_THAT(fieldsOf(encodeStatus(kStatusUnavailable, "")), ElementsAre("1=14"));
    EXPECT_EQ(encodeStatus(0, ""), "");
}

}  // namespace
}  // namespace otel
