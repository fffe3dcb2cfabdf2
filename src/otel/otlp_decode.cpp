// The JSON decoders of the OTLP export requests, instantiated once, with the member types of
// their own: integers given as strings or as plain JSON numbers, doubles that may be the
// texts of non-finite values, and AnyValue read as the plain value it carries.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "json/reader.h"
#include "otel/otlp_logs.h"
#include "otel/otlp_metrics.h"
#include "otel/otlp_request.h"

namespace otel {

// Found by argument-dependent lookup from the generic reader's member walk, so each takes the
// place of the generic rules for its type only.
bool decodeMember(simdjson::dom::element e, IntegerText& out, json::detail::DecodeFailure& fail);
bool decodeMember(simdjson::dom::element e, Uint64& out, json::detail::DecodeFailure& fail);
bool decodeMember(simdjson::dom::element e, OptionalInt64& out, json::detail::DecodeFailure& fail);
bool decodeMember(simdjson::dom::element e, OptionalDouble& out, json::detail::DecodeFailure& fail);
bool decodeMember(simdjson::dom::element e, PlainValue& out, json::detail::DecodeFailure& fail);

namespace {

using json::detail::DecodeFailure;
using simdjson::dom::element;
using simdjson::dom::element_type;

// AnyValue nesting deeper than this makes a request undecodable, in JSON as in protobuf.
constexpr int kMaxValueDepth = 64;

// Succeeds only if the whole text is one number in range: "12a" stops at the a, "" has no digits,
// and " 5" and "+5" are refused by from_chars, as is "-1" for an unsigned Int. After a failure out
// may already be changed ("12a" leaves 12), so callers must look at the result first.
template <class Int>
bool integerText(std::string_view text, Int& out) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

bool decodeValue(element e, json::Value& out, int depth, DecodeFailure& fail);

// arrayValue and kvlistValue hold their items under "values"; without that key (or with
// null) they hold none.
bool valuesOf(element e, std::optional<simdjson::dom::array>& items, DecodeFailure& fail) {
    if (e.type() != element_type::OBJECT) return fail.wrongType(e.type(), "object");
    const simdjson::dom::object members = e.get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair kv : members) {
        if (!json::detail::keyFoldEquals("values", kv.key)) continue;
        if (kv.value.type() == element_type::NULL_VALUE) {
            // The last "values" member wins, and a null one also drops an array found earlier.
            items.reset();
            continue;
        }
        if (kv.value.type() != element_type::ARRAY) {
            fail.wrongType(kv.value.type(), "array");
            fail.addKey("values");
            return false;
        }
        items = kv.value.get_array().value_unsafe();
    }
    return true;
}

// depth is the level of the value that holds the list; its items are one level deeper. Failure
// positions are recorded from the inside out: a bad third item adds index 2, then "values", and
// decodeValue adds "arrayValue" on the way back.
bool decodeArray(element e, json::Value& out, int depth, DecodeFailure& fail) {
    std::optional<simdjson::dom::array> items;
    if (!valuesOf(e, items, fail)) return false;
    json::Array list;
    // A default-constructed simdjson array refers to no document: never iterate one.
    if (!items) {
        out = json::Value(std::move(list));
        return true;
    }
    size_t i = 0;
    for (const element item : *items) {
        if (!decodeValue(item, list.emplace_back(), depth + 1, fail)) {
            fail.addIndex(i);
            fail.addKey("values");
            return false;
        }
        ++i;
    }
    out = json::Value(std::move(list));
    return true;
}

bool decodeKvlist(element e, json::Value& out, int depth, DecodeFailure& fail) {
    std::optional<simdjson::dom::array> items;
    if (!valuesOf(e, items, fail)) return false;
    json::Object object;
    if (!items) {
        out = json::Value(std::move(object));
        return true;
    }
    size_t i = 0;
    for (const element item : *items) {
        std::string key;
        json::Value value;
        // wrongType is reached only when the item is neither an object nor null. A null item
        // passes and is stored with a default value under the empty key.
        bool ok = item.type() == element_type::OBJECT || item.type() == element_type::NULL_VALUE ||
                  fail.wrongType(item.type(), "object");
        if (ok && item.type() == element_type::OBJECT) {
            const simdjson::dom::object members = item.get_object().value_unsafe();
            for (const simdjson::dom::key_value_pair kv : members) {
                if (json::detail::keyFoldEquals("key", kv.key)) {
                    ok = json::detail::decodeMember(kv.value, key, fail);
                } else if (json::detail::keyFoldEquals("value", kv.key)) {
                    ok = decodeValue(kv.value, value, depth + 1, fail);
                }
                if (!ok) {
                    fail.addKey(kv.key);
                    break;
                }
            }
        }
        if (!ok) {
            fail.addIndex(i);
            fail.addKey("values");
            return false;
        }
        // Entries that repeat a key replace the earlier value, so the object can hold fewer
        // members than the list has items.
        object.insert_or_assign(std::move(key), std::move(value));
        ++i;
    }
    out = json::Value(std::move(object));
    return true;
}

bool decodeDouble(element e, double& out, DecodeFailure& fail);

// One AnyValue object; of several value keys the last one wins, as in protobuf's oneof.
bool decodeValue(element e, json::Value& out, int depth, DecodeFailure& fail) {
    // Checked before anything else, so recursion is bounded whatever the input holds. The
    // outermost value has depth 1: 64 nested levels are accepted, and a 65th is refused even if it
    // is null.
    if (depth > kMaxValueDepth) {
        return fail.invalid("AnyValue nested deeper than 64 levels");
    }
    // Preset, so that a null, an empty object or one with only unknown keys all decode to null.
    out = json::Value(nullptr);
    if (e.type() == element_type::NULL_VALUE) return true;
    if (e.type() != element_type::OBJECT) return fail.wrongType(e.type(), "AnyValue object");
    const simdjson::dom::object members = e.get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair kv : members) {
        const element v = kv.value;
        bool ok = true;
        // A null member does not count as a value, so {"intValue":"5","stringValue":null} stays 5.
        if (v.type() == element_type::NULL_VALUE) continue;
        if (json::detail::keyFoldEquals("stringValue", kv.key)) {
            std::string text;
            ok = json::detail::decodeMember(v, text, fail);
            out = json::Value(std::move(text));
        } else if (json::detail::keyFoldEquals("boolValue", kv.key)) {
            bool b = false;
            ok = json::detail::decodeMember(v, b, fail);
            out = json::Value(b);
        } else if (json::detail::keyFoldEquals("intValue", kv.key)) {
            // Decoding through OptionalInt64 accepts both 5 and "5". The value goes in as a
            // number, whereas getAnyValue in the span conversion gives integers as text.
            OptionalInt64 i;
            ok = decodeMember(v, i, fail);
            out = json::Value(i.value);
        } else if (json::detail::keyFoldEquals("doubleValue", kv.key)) {
            double d = 0;
            ok = decodeDouble(v, d, fail);
            // JSON has no notation for NaN and the infinities, so they are kept as the same texts
            // that decodeDouble accepts.
            if (std::isnan(d))
                out = json::Value("NaN");
            else if (std::isinf(d))
                out = json::Value(d > 0 ? "Infinity" : "-Infinity");
            else
                out = json::Value(d);
        } else if (json::detail::keyFoldEquals("arrayValue", kv.key)) {
            // The same depth is passed on, since the wrapper object is not a level of its own;
            // decodeArray adds one for its items, and decodeKvlist does so for its values.
            ok = decodeArray(v, out, depth, fail);
        } else if (json::detail::keyFoldEquals("kvlistValue", kv.key)) {
            ok = decodeKvlist(v, out, depth, fail);
        } else if (json::detail::keyFoldEquals("bytesValue", kv.key)) {
            // Stays the base64 text it arrived as; the bytes are not decoded.
            std::string base64;
            ok = json::detail::decodeMember(v, base64, fail);
            out = json::Value(std::move(base64));
        }
        // Shared by all branches. A key that matches none leaves ok true and is ignored. On
        // failure out may hold a default or partial value, so callers must not use it.
        if (!ok) {
            fail.addKey(kv.key);
            return false;
        }
    }
    return true;
}

// A JSON number, or one of the texts OTLP's JSON mapping uses for values JSON cannot write.
bool decodeDouble(element e, double& out, DecodeFailure& fail) {
    // Only the three texts below are accepted as strings; a number in quotes, such as "1.5", is an
    // error.
    if (e.type() != element_type::STRING) return json::detail::decodeMember(e, out, fail);
    const std::string_view text = e.get_string().value_unsafe();
    if (text == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
    } else if (text == "Infinity") {
        out = std::numeric_limits<double>::infinity();
    } else if (text == "-Infinity") {
        out = -std::numeric_limits<double>::infinity();
    } else {
        return fail.badText(text, "number");
    }
    return true;
}

}  // namespace

// A number must be a whole number within the 64-bit range written without fraction or
// exponent, as for any integer member.
bool decodeMember(simdjson::dom::element e, IntegerText& out, json::detail::DecodeFailure& fail) {
    using simdjson::dom::element_type;
    constexpr std::string_view kWant = "string or integer";
    switch (e.type()) {
        case element_type::STRING:
            // Copied unchecked, so the text need not be a number; later readers of it must cope
            // with any characters, as parseNanoTimestamp does.
            out.text.assign(e.get_string().value_unsafe());
            return true;
        case element_type::NULL_VALUE:
            return true;
        // simdjson reports UINT64 only for numbers above the signed maximum, so those fail the
        // range given here.
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE: {
            int64_t v = 0;
            if (!json::detail::decodeInteger(e, v, std::numeric_limits<int64_t>::min(),
                                             std::numeric_limits<int64_t>::max(), kWant, fail)) {
                return false;
            }
            // Rewritten in decimal so that 42 and "42" give the same text. The longest int64_t,
            // -9223372036854775808, takes 20 characters, so 24 are enough and to_chars cannot
            // fail.
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.text.assign(buf, r.ptr);
            return true;
        }
        default:
            return fail.wrongType(e.type(), kWant);
    }
}

bool decodeMember(element e, Uint64& out, DecodeFailure& fail) {
    constexpr std::string_view kWant = "uint64 (string or integer)";
    switch (e.type()) {
        case element_type::NULL_VALUE:
            return true;
        case element_type::STRING: {
            const std::string_view text = e.get_string().value_unsafe();
            return integerText(text, out.value) || fail.badText(text, kWant);
        }
        case element_type::UINT64:
            out.value = e.get_uint64().value_unsafe();
            return true;
        // Small numbers such as 5 arrive as INT64, since UINT64 is kept for those beyond the
        // signed range. Only negatives have to be refused before the cast.
        case element_type::INT64: {
            const int64_t v = e.get_int64().value_unsafe();
            if (v < 0) return fail.outOfRange(std::to_string(v), kWant);
            out.value = static_cast<uint64_t>(v);
            return true;
        }
        // Refuses any number written with a fraction or exponent, even 1.0 or 1e3, whose value is
        // whole.
        case element_type::DOUBLE:
            return fail.notInteger(kWant);
        default:
            return fail.wrongType(e.type(), kWant);
    }
}

// Null leaves out untouched, and set is raised only after a successful decode, so set, not the
// value, tells a given 0 from a null.
bool decodeMember(element e, OptionalInt64& out, DecodeFailure& fail) {
    constexpr std::string_view kWant = "int64 (string or integer)";
    if (e.type() == element_type::NULL_VALUE) return true;
    if (e.type() == element_type::STRING) {
        const std::string_view text = e.get_string().value_unsafe();
        if (!integerText(text, out.value)) return fail.badText(text, kWant);
    } else if (!json::detail::decodeInteger(e, out.value, std::numeric_limits<int64_t>::min(),
                                            std::numeric_limits<int64_t>::max(), kWant, fail)) {
        return false;
    }
    out.set = true;
    return true;
}

bool decodeMember(element e, OptionalDouble& out, DecodeFailure& fail) {
    if (e.type() == element_type::NULL_VALUE) return true;
    if (!decodeDouble(e, out.value, fail)) return false;
    out.set = true;
    return true;
}

// Depth counting starts here, at 1, for each PlainValue on its own.
bool decodeMember(element e, PlainValue& out, DecodeFailure& fail) {
    return decodeValue(e, out.value, 1, fail);
}

}  // namespace otel

// These instantiations come after the decodeMember overloads above, which the member walk must
// find for IntegerText, Uint64 and the other special types.
template json::DecodeError json::decode<otel::ExportTraceServiceRequest>(
    std::string_view, otel::ExportTraceServiceRequest&);
template json::DecodeError json::decode<otel::ExportLogsServiceRequest>(
    std::string_view, otel::ExportLogsServiceRequest&);
template json::DecodeError json::decode<otel::ExportMetricsServiceRequest>(
    std::string_view, otel::ExportMetricsServiceRequest&);
