// The OTLP/HTTP JSON trace export request, as far as the receiver reads it. Keys not listed
// (schemaUrl, traceState, flags, links, kvlistValue, bytesValue, ...) are ignored; any other
// JSON type than the one declared fails the whole request. Nanosecond times travel as
// strings, kind and status.code as plain integers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace otel {

struct ArrayValue;

// The digits of an integer attribute value. OTLP's JSON mapping writes 64-bit integers as
// strings but lets a reader accept plain numbers too, and the JavaScript SDK's exporter does
// send intValue as a number: both forms are read, and the value is kept as text either way
// (see otlp_decode.cpp).
struct IntegerText {
    std::string text;
};

struct AnyValue {
    std::string StringValue;
    IntegerText IntValue;
    double DoubleValue = 0;
    bool BoolValue = false;
    // Arrays nest, so the element list sits behind a pointer; null when absent.
    std::unique_ptr<otel::ArrayValue> ArrayValue;
};

struct ArrayValue {
    std::vector<AnyValue> Values;
};

struct KeyValue {
    std::string Key;
    AnyValue Value;
};

struct Resource {
    std::vector<KeyValue> Attributes;
};

struct InstrumentationScope {
    std::string Name;
    std::string Version;
};

struct SpanStatus {
    int32_t Code = 0;
    std::string Message;
};

struct Event {
    std::string Name;
    std::string TimeUnixNano;
    std::vector<KeyValue> Attributes;
};

struct OTLPSpan {
    std::string TraceID;
    std::string SpanID;
    std::string ParentSpanID;
    std::string Name;
    int32_t Kind = 0;
    std::string StartTimeUnixNano;
    std::string EndTimeUnixNano;
    std::vector<KeyValue> Attributes;
    SpanStatus Status;
    std::vector<Event> Events;
};

struct ScopeSpans {
    InstrumentationScope Scope;
    std::vector<OTLPSpan> Spans;
};

struct ResourceSpans {
    otel::Resource Resource;
    std::vector<otel::ScopeSpans> ScopeSpans;
};

struct ExportTraceServiceRequest {
    std::vector<otel::ResourceSpans> ResourceSpans;
};

}  // namespace otel

template <>
struct json::Describe<otel::AnyValue> {
    using T = otel::AnyValue;
    static constexpr auto fields = std::make_tuple(
        json::field("stringValue", &T::StringValue), json::field("intValue", &T::IntValue),
        json::field("doubleValue", &T::DoubleValue), json::field("boolValue", &T::BoolValue),
        json::field("arrayValue", &T::ArrayValue));
};

template <>
struct json::Describe<otel::ArrayValue> {
    static constexpr auto fields =
        std::make_tuple(json::field("values", &otel::ArrayValue::Values));
};

template <>
struct json::Describe<otel::KeyValue> {
    using T = otel::KeyValue;
    static constexpr auto fields =
        std::make_tuple(json::field("key", &T::Key), json::field("value", &T::Value));
};

template <>
struct json::Describe<otel::Resource> {
    static constexpr auto fields =
        std::make_tuple(json::field("attributes", &otel::Resource::Attributes));
};

template <>
struct json::Describe<otel::InstrumentationScope> {
    using T = otel::InstrumentationScope;
    static constexpr auto fields =
        std::make_tuple(json::field("name", &T::Name), json::field("version", &T::Version));
};

template <>
struct json::Describe<otel::SpanStatus> {
    using T = otel::SpanStatus;
    static constexpr auto fields =
        std::make_tuple(json::field("code", &T::Code), json::field("message", &T::Message));
};

template <>
struct json::Describe<otel::Event> {
    using T = otel::Event;
    static constexpr auto fields = std::make_tuple(json::field("name", &T::Name),
                                                   json::field("timeUnixNano", &T::TimeUnixNano),
                                                   json::field("attributes", &T::Attributes));
};

template <>
struct json::Describe<otel::OTLPSpan> {
    using T = otel::OTLPSpan;
    static constexpr auto fields = std::make_tuple(
        json::field("traceId", &T::TraceID), json::field("spanId", &T::SpanID),
        json::field("parentSpanId", &T::ParentSpanID), json::field("name", &T::Name),
        json::field("kind", &T::Kind), json::field("startTimeUnixNano", &T::StartTimeUnixNano),
        json::field("endTimeUnixNano", &T::EndTimeUnixNano),
        json::field("attributes", &T::Attributes), json::field("status", &T::Status),
        json::field("events", &T::Events));
};

template <>
struct json::Describe<otel::ScopeSpans> {
    using T = otel::ScopeSpans;
    static constexpr auto fields =
        std::make_tuple(json::field("scope", &T::Scope), json::field("spans", &T::Spans));
};

template <>
struct json::Describe<otel::ResourceSpans> {
    using T = otel::ResourceSpans;
    static constexpr auto fields = std::make_tuple(json::field("resource", &T::Resource),
                                                   json::field("scopeSpans", &T::ScopeSpans));
};

template <>
struct json::Describe<otel::ExportTraceServiceRequest> {
    static constexpr auto fields = std::make_tuple(
        json::field("resourceSpans", &otel::ExportTraceServiceRequest::ResourceSpans));
};
