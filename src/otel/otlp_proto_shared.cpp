// Resource, InstrumentationScope, KeyValue and AnyValue in both value models. AnyValue's
// members form a oneof: each one read clears what an earlier one set, and a second arrayValue
// or kvlistValue adds to the first, as protobuf merges a repeated message.
#include "otel/otlp_proto_shared.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "otel/otlp_proto_fields.h"

namespace otel::proto {

namespace {

constexpr const char* kResource = "Resource";
constexpr const char* kScope = "InstrumentationScope";
constexpr const char* kKeyValue = "KeyValue";
constexpr const char* kAnyValue = "AnyValue";
constexpr const char* kArrayValue = "ArrayValue";
constexpr const char* kKeyValueList = "KeyValueList";

// Level 64 is still accepted and level 65 throws. Both AnyValue readers call this before reading a
// byte, which is what stops the recursion.
void checkDepth(int depth) {
    if (depth > kMaxValueDepth) [[unlikely]] {
        throw DecodeFailure{"proto: AnyValue nested deeper than 64 levels"};
    }
}

// --- Trace model -------------------------------------------------------------------------

void readAnyValue(std::string_view bytes, AnyValue& out, int depth);

// Brings the members back to their unset state. Callers take the new value off the wire first,
// clear, then store, so one member at most is set afterwards.
void clearValue(AnyValue& v) {
    v.StringValue.clear();
    v.IntValue.text.clear();
    v.DoubleValue = 0;
    v.BoolValue = false;
    v.ArrayValue.reset();
}

void readArrayValue(std::string_view bytes, ArrayValue& out, int depth) {
    pbf_reader r{bytes};
    while (r.next()) {
        if (r.tag() == 1)
            readItem(r, kArrayValue, out.Values, [depth](std::string_view item, AnyValue& v) {
                readAnyValue(item, v, depth + 1);
            });
        else
            skipField(r);
    }
}

// The trace model carries no kvlistValue: its entries are only checked.
void checkKeyValueList(std::string_view bytes, int depth) {
    pbf_reader list{bytes};
    while (list.next()) {
        if (list.tag() != 1) {
            skipField(list);
            continue;
        }
        pbf_reader entry{lengthField(list, kKeyValueList)};
        // Reading into a throwaway value applies the same checks as for a kept one: a wrong wire
        // type or too deep nesting inside a dropped list still fails the request.
        AnyValue ignored;
        while (entry.next()) {
            switch (entry.tag()) {
                case 1:
                    // The key's wire type and length are checked and its bytes dropped.
                    lengthField(entry, kKeyValue);
                    break;
                case 2:
                    readAnyValue(lengthField(entry, kKeyValue), ignored, depth + 1);
                    break;
                default:
                    skipField(entry);
            }
        }
    }
}

// Calls itself through readArrayValue and checkKeyValueList, each passing `depth + 1`. Empty bytes
// leave `out` as it was, so a repeated value field without content does not erase the earlier one.
void readAnyValue(std::string_view bytes, AnyValue& out, int depth) {
    checkDepth(depth);
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1: {
                const std::string_view text = lengthField(r, kAnyValue);
                clearValue(out);
                assignText(out.StringValue, text);
                break;
            }
            case 2: {
                const bool b = varintField(r, kAnyValue) != 0;
                clearValue(out);
                out.BoolValue = b;
                break;
            }
            case 3: {
                // Negative numbers travel as their 64-bit two's complement, so the varint 2^64 - 1
                // becomes the text "-1".
                const auto i = static_cast<int64_t>(varintField(r, kAnyValue));
                clearValue(out);
                assignDecimal(out.IntValue.text, i);
                break;
            }
            case 4: {
                const double d = doubleField(r, kAnyValue);
                clearValue(out);
                out.DoubleValue = d;
                break;
            }
            case 5: {
                const std::string_view items = lengthField(r, kAnyValue);
                // An array already present means no other member is set, because the other cases
                // clear it. It can then be kept, so [1] followed by [2] gives [1, 2]; after a
                // string, the string is cleared and a new array begins.
                if (!out.ArrayValue) {
                    clearValue(out);
                    out.ArrayValue = std::make_unique<ArrayValue>();
                }
                readArrayValue(items, *out.ArrayValue, depth);
                break;
            }
            case 6:
                checkKeyValueList(lengthField(r, kAnyValue), depth);
                // The list itself is dropped, but as the last member read it still displaces an
                // earlier one, so a string followed by a kvlistValue leaves the value unset.
                clearValue(out);
                break;
            case 7:
                lengthField(r, kAnyValue);
                clearValue(out);
                break;
            default:
                skipField(r);
        }
    }
}

// --- Plain model ---------------------------------------------------------------------------

json::Value plainDouble(double d) {
    // JSON has no number for these, so they become strings; they are picked out before the plain
    // number is made.
    if (std::isnan(d)) return json::Value("NaN");
    if (std::isinf(d)) return json::Value(d > 0 ? "Infinity" : "-Infinity");
    return json::Value(d);
}

json::Value plainText(std::string_view bytes) {
    std::string text;
    assignText(text, bytes);
    return json::Value(std::move(text));
}

// Mirrors readArrayValue for the plain model. `out` may hold items of an earlier copy, and new
// ones go behind them.
void readPlainArray(std::string_view bytes, json::Array& out, int depth) {
    pbf_reader r{bytes};
    while (r.next()) {
        if (r.tag() == 1)
            readItem(r, kArrayValue, out, [depth](std::string_view item, json::Value& v) {
                readPlainValue(item, v, depth + 1);
            });
        else
            skipField(r);
    }
}

// A key given twice keeps its last value.
void readPlainKeyValueList(std::string_view bytes, json::Object& out, int depth) {
    pbf_reader list{bytes};
    while (list.next()) {
        if (list.tag() != 1) {
            skipField(list);
            continue;
        }
        pbf_reader entry{lengthField(list, kKeyValueList)};
        // Declared anew for each entry so that nothing carries over: an entry without a key is
        // stored under the empty key, and one without a value gets a default json::Value.
        std::string key;
        json::Value value;
        while (entry.next()) {
            switch (entry.tag()) {
                case 1:
                    assignTextField(entry, kKeyValue, key);
                    break;
                case 2:
                    readPlainValue(lengthField(entry, kKeyValue), value, depth + 1);
                    break;
                default:
                    skipField(entry);
            }
        }
        // Stored once the entry is fully read, because the value field may come before the key.
        // Entries a=1 and a=2 leave a=2.
        out.insert_or_assign(std::move(key), std::move(value));
    }
}

}  // namespace

// Resource attributes use the trace model's KeyValue for all requests read through Envelope, logs
// and metrics included. A second copy of the resource adds its attributes to the first.
void readResource(std::string_view bytes, Resource& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        if (r.tag() == 1)
            readItem(r, kResource, out.Attributes, readKeyValue);
        else
            skipField(r);
    }
}

// Copies merge here as well: a later name replaces the earlier one, and a copy without a version
// leaves the version alone.
void readScope(std::string_view bytes, InstrumentationScope& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                assignTextField(r, kScope, out.Name);
                break;
            case 2:
                assignTextField(r, kScope, out.Version);
                break;
            default:
                skipField(r);
        }
    }
}

// Starts the nesting count at 1. If the value field is repeated, the second is read into the same
// AnyValue, so arrays join and other kinds replace.
void readKeyValue(std::string_view bytes, KeyValue& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                assignTextField(r, kKeyValue, out.Key);
                break;
            case 2:
                readAnyValue(lengthField(r, kKeyValue), out.Value, 1);
                break;
            default:
                skipField(r);
        }
    }
}

// The same wire message as readKeyValue, with the value going to the plain model; a change in how
// keys are read belongs in both.
void readAttribute(std::string_view bytes, Attribute& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                assignTextField(r, kKeyValue, out.Key);
                break;
            case 2:
                readPlainValue(lengthField(r, kKeyValue), out.Value.value, 1);
                break;
            default:
                skipField(r);
        }
    }
}

// Assigning to `out` replaces whatever kind it held, so this model needs no separate clearing
// step.
void readPlainValue(std::string_view bytes, json::Value& out, int depth) {
    checkDepth(depth);
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                out = plainText(lengthField(r, kAnyValue));
                break;
            case 2:
                out = json::Value(varintField(r, kAnyValue) != 0);
                break;
            case 3:
                out = json::Value(static_cast<int64_t>(varintField(r, kAnyValue)));
                break;
            case 4:
                out = plainDouble(doubleField(r, kAnyValue));
                break;
            case 5: {
                const std::string_view items = lengthField(r, kAnyValue);
                // An existing array is kept and extended; another kind is replaced first, since
                // as<json::Array>() below needs an array to refer to.
                if (!out.is<json::Array>()) out = json::Array{};
                readPlainArray(items, out.as<json::Array>(), depth);
                break;
            }
            case 6: {
                const std::string_view entries = lengthField(r, kAnyValue);
                // Copies of a list merge by key: {a:1, b:2} followed by {b:3} gives {a:1, b:3}.
                if (!out.is<json::Object>()) out = json::Object{};
                readPlainKeyValueList(entries, out.as<json::Object>(), depth);
                break;
            }
            case 7:
                // Bytes become base64 text, so in the result they are an ordinary string.
                out = json::Value(base::base64Encode(lengthField(r, kAnyValue)));
                break;
            default:
                skipField(r);
        }
    }
}

}  // namespace otel::proto
