// The protobuf reader of ExportLogsServiceRequest.
#include "otel/otlp_proto.h"
#include "otel/otlp_proto_fields.h"
#include "otel/otlp_proto_shared.h"

namespace otel {

namespace {

using proto::assignIDField;
using proto::assignTextField;
using proto::fixed64Field;
using proto::int32Field;
using proto::lengthField;
using proto::pbf_reader;
using proto::readItem;
using proto::skipField;

// These names end up in wire type errors, such as "proto: field 3 of LogRecord has wire type 0,
// want 2".
constexpr const char* kRequest = "ExportLogsServiceRequest";
constexpr const char* kResourceLogs = "ResourceLogs";
constexpr const char* kScopeLogs = "ScopeLogs";
constexpr const char* kLogRecord = "LogRecord";

// Fields may come in any order. A repeated time, number, text or ID replaces the earlier one,
// while attributes add up. A field that is absent leaves the member as emplace_back made it.
void readLogRecord(std::string_view bytes, LogRecord& out) {
    pbf_reader r{bytes};
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                out.TimeUnixNano.value = fixed64Field(r, kLogRecord);
                break;
            case 11:
                out.ObservedTimeUnixNano.value = fixed64Field(r, kLogRecord);
                break;
            case 2:
                out.SeverityNumber = int32Field(r, kLogRecord);
                break;
            case 3:
                assignTextField(r, kLogRecord, out.SeverityText);
                break;
            case 5:
                // The body is the top AnyValue, hence level 1; nested values count up from there.
                proto::readPlainValue(lengthField(r, kLogRecord), out.Body.value, 1);
                break;
            case 6:
                readItem(r, kLogRecord, out.Attributes, proto::readAttribute);
                break;
            case 9:
                assignIDField(r, kLogRecord, out.TraceID);
                break;
            case 10:
                assignIDField(r, kLogRecord, out.SpanID);
                break;
            default:
                skipField(r);
        }
    }
}

// The member pointers tell the shared envelope walk where each level keeps its list; readLogRecord
// is called for each item of a scope's field 2.
constexpr proto::Envelope<ExportLogsServiceRequest, ResourceLogs, ScopeLogs, LogRecord> kEnvelope{
    &ExportLogsServiceRequest::ResourceLogs,
    &ResourceLogs::ScopeLogs,
    &ScopeLogs::LogRecords,
    readLogRecord,
    {kRequest, kResourceLogs, kScopeLogs}};

}  // namespace

// An error can leave `out` partly filled, since it is emptied before the decode and not after a
// failure.
json::DecodeError decodeProto(std::string_view bytes, ExportLogsServiceRequest& out) {
    return kEnvelope.decode(bytes, out);
}

}  // namespace otel
