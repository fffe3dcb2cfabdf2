// The protobuf reader of ExportTraceServiceRequest, into the model the JSON reader fills:
// times as decimal text (empty when absent), IDs as hexadecimal text.
#include "otel/otlp_proto.h"
#include "otel/otlp_proto_fields.h"
#include "otel/otlp_proto_shared.h"

namespace otel {

namespace {

using proto::assignDecimal;
using proto::assignIDField;
using proto::assignTextField;
using proto::fixed64Field;
using proto::int32Field;
using proto::lengthField;
using proto::pbf_reader;
using proto::readItem;
using proto::readKeyValue;
using proto::skipField;

// Turns the protobuf bytes of a trace export into an ExportTraceServiceRequest. decodeProto hands
// them to kEnvelope, which ties the nested containers together and supplies readSpan for the
// innermost level; readSpan in turn uses readEvent and readStatus for the messages inside a span.
// The readers loop over the fields as they arrive and switch on the field number, so the order on
// the wire is free, and a field that never arrives leaves its member at the default.
constexpr const char* kRequest = "ExportTraceServiceRequest";
constexpr const char* kResourceSpans = "ResourceSpans";
constexpr const char* kScopeSpans = "ScopeSpans";
constexpr const char* kSpan = "Span";
constexpr const char* kEvent = "Event";
constexpr const char* kStatus = "Status";

// Numbers without a case still have to be consumed by skipField, so that next() lands on the
// following tag and not inside a value.
void readStatus(std::string_view bytes, SpanStatus& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 2:
                assignTextField(r, kStatus, out.Message);
                break;
            case 3:
                out.Code = int32Field(r, kStatus);
                break;
            default:
                skipField(r);
        }
    }
}

void readEvent(std::string_view bytes, Event& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                assignDecimal(out.TimeUnixNano, fixed64Field(r, kEvent));
                break;
            case 2:
                assignTextField(r, kEvent, out.Name);
                break;
            case 3:
                // A repeated message arrives as one field per element, so this case runs once for
                // each attribute.
                readItem(r, kEvent, out.Attributes, readKeyValue);
                break;
            default:
                skipField(r);
        }
    }
}

// Numbers with no case, such as 3 (trace state) and 13 (links), are skipped because the model has
// no member for them.
void readSpan(std::string_view bytes, OTLPSpan& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                assignIDField(r, kSpan, out.TraceID);
                break;
            case 2:
                assignIDField(r, kSpan, out.SpanID);
                break;
            case 4:
                assignIDField(r, kSpan, out.ParentSpanID);
                break;
            case 5:
                assignTextField(r, kSpan, out.Name);
                break;
            case 6:
                out.Kind = int32Field(r, kSpan);
                break;
            case 7:
                assignDecimal(out.StartTimeUnixNano, fixed64Field(r, kSpan));
                break;
            case 8:
                assignDecimal(out.EndTimeUnixNano, fixed64Field(r, kSpan));
                break;
            case 9:
                readItem(r, kSpan, out.Attributes, readKeyValue);
                break;
            case 11:
                readItem(r, kSpan, out.Events, readEvent);
                break;
            case 15:
                // Filled in place: should the field occur twice, a code missing from the second
                // keeps the value of the first, as protobuf merging asks.
                readStatus(lengthField(r, kSpan), out.Status);
                break;
            default:
                skipField(r);
        }
    }
}

// The member pointers run from the outermost container to the innermost, and the three names
// follow the same order. kSpan is not among them because readSpan passes it itself.
constexpr proto::Envelope<ExportTraceServiceRequest, ResourceSpans, ScopeSpans, OTLPSpan> kEnvelope{
    &ExportTraceServiceRequest::ResourceSpans,
    &ResourceSpans::ScopeSpans,
    &ScopeSpans::Spans,
    readSpan,
    {kRequest, kResourceSpans, kScopeSpans}};

}  // namespace

json::DecodeError decodeProto(std::string_view bytes, ExportTraceServiceRequest& out) {
    return kEnvelope.decode(bytes, out);
}

}  // namespace otel
