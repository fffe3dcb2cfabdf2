// Member types of the OTLP logs and metrics models that OTLP's JSON mapping writes in more
// than one form: 64-bit integers as strings or JSON integers, doubles as numbers or as the
// texts "NaN", "Infinity" and "-Infinity", and AnyValue as a tagged object. The protobuf
// reader fills the same types, so a request reads the same either way.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/record.h"
#include "json/value.h"

namespace otel {

// fixed64 / uint64 (times in nanoseconds, counts). 0 when absent.
struct Uint64 {
    uint64_t value = 0;
};

// A double of a oneof or an optional field, which must be told apart from absent.
struct OptionalDouble {
    bool set = false;
    double value = 0;
};

// sfixed64 / int64 of a oneof (a gauge's or sum's as_int).
struct OptionalInt64 {
    bool set = false;
    int64_t value = 0;
};

// An AnyValue as the plain value it carries: text, integer (int64), double, boolean, list
// (arrayValue), object (kvlistValue), the base64 text of bytesValue, or null when it carries
// none. Nesting is at most 64 levels deep.
struct PlainValue {
    json::Value value;
};

// A KeyValue of log record and data point attributes.
struct Attribute {
    std::string Key;
    PlainValue Value;
};

}  // namespace otel

template <>
struct json::Describe<otel::Attribute> {
    using T = otel::Attribute;
    static constexpr auto fields =
        std::make_tuple(json::field("key", &T::Key), json::field("value", &T::Value));
};
