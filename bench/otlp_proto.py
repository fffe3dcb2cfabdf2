"""Protobuf encoding of OTLP export requests given in OTLP's JSON form (lowerCamelCase keys,
64-bit integers as decimal text, trace and span ids as hexadecimal text), so that one request
can be sent in either encoding. Field numbers are those of opentelemetry-proto 1.x. Only the
fields the benchmark bodies use are known: any other key is an error rather than silently
dropped.

    encode("ExportLogsServiceRequest", request) -> bytes"""

import base64
import struct

VARINT, I64, LEN, I32 = 0, 1, 2, 5


def varint(n):
    n &= (1 << 64) - 1  # a negative int64 is its 64-bit two's complement: ten bytes
    out = bytearray()
    while n > 0x7F:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def key(number, wire_type):
    return varint(number << 3 | wire_type)


def length_delimited(number, payload):
    return key(number, LEN) + varint(len(payload)) + payload


# One field of each wire type, for callers that build messages by hand (the tests and the
# fuzz seeds, which need shapes a JSON-form request cannot express).

def varint_field(number, n):
    return key(number, VARINT) + varint(n)


def fixed64_field(number, n):
    return key(number, I64) + struct.pack("<Q", n & ((1 << 64) - 1))


def sfixed64_field(number, n):
    return key(number, I64) + struct.pack("<q", n)


def double_field(number, d):
    return key(number, I64) + struct.pack("<d", d)


def fixed32_field(number, n):
    return key(number, I32) + struct.pack("<I", n)


def bytes_field(number, data):
    return length_delimited(number, data.encode() if isinstance(data, str) else data)


# A scalar kind: its wire type and how the JSON value becomes the field's bytes.
SCALARS = {
    "string": (LEN, lambda v: v.encode()),
    "bytes-hex": (LEN, bytes.fromhex),
    "bytes-base64": (LEN, base64.b64decode),
    "varint": (VARINT, lambda v: varint(int(v))),  # int32, int64, uint32, enums
    "bool": (VARINT, lambda v: varint(1 if v else 0)),
    "fixed64": (I64, lambda v: struct.pack("<Q", int(v))),
    "sfixed64": (I64, lambda v: struct.pack("<q", int(v))),
    "double": (I64, lambda v: struct.pack("<d", float(v))),
    "fixed32": (I32, lambda v: struct.pack("<I", int(v))),
}


def field(number, kind, presence=False):
    """`kind` is a scalar kind or a message name. `presence`: a member of a oneof or an
    optional field, written even when it holds its type's default value."""
    return number, kind, presence


KEY_VALUE = {"key": field(1, "string"), "value": field(2, "AnyValue")}

MESSAGES = {
    "AnyValue": {
        "stringValue": field(1, "string", True),
        "boolValue": field(2, "bool", True),
        "intValue": field(3, "varint", True),
        "doubleValue": field(4, "double", True),
        "arrayValue": field(5, "ArrayValue", True),
        "kvlistValue": field(6, "KeyValueList", True),
        "bytesValue": field(7, "bytes-base64", True),
    },
    "ArrayValue": {"values": field(1, "AnyValue")},
    "KeyValueList": {"values": field(1, "KeyValue")},
    "KeyValue": KEY_VALUE,
    "InstrumentationScope": {
        "name": field(1, "string"),
        "version": field(2, "string"),
        "attributes": field(3, "KeyValue"),
    },
    "Resource": {"attributes": field(1, "KeyValue")},
    # traces
    "ExportTraceServiceRequest": {"resourceSpans": field(1, "ResourceSpans")},
    "ResourceSpans": {
        "resource": field(1, "Resource"),
        "scopeSpans": field(2, "ScopeSpans"),
        "schemaUrl": field(3, "string"),
    },
    "ScopeSpans": {"scope": field(1, "InstrumentationScope"), "spans": field(2, "Span")},
    "Span": {
        "traceId": field(1, "bytes-hex"),
        "spanId": field(2, "bytes-hex"),
        "traceState": field(3, "string"),
        "parentSpanId": field(4, "bytes-hex"),
        "name": field(5, "string"),
        "kind": field(6, "varint"),
        "startTimeUnixNano": field(7, "fixed64"),
        "endTimeUnixNano": field(8, "fixed64"),
        "attributes": field(9, "KeyValue"),
        "status": field(15, "Status"),
        "flags": field(16, "fixed32"),
    },
    "Status": {"message": field(2, "string"), "code": field(3, "varint")},
    # logs
    "ExportLogsServiceRequest": {"resourceLogs": field(1, "ResourceLogs")},
    "ResourceLogs": {
        "resource": field(1, "Resource"),
        "scopeLogs": field(2, "ScopeLogs"),
        "schemaUrl": field(3, "string"),
    },
    "ScopeLogs": {"scope": field(1, "InstrumentationScope"), "logRecords": field(2, "LogRecord")},
    "LogRecord": {
        "timeUnixNano": field(1, "fixed64"),
        "severityNumber": field(2, "varint"),
        "severityText": field(3, "string"),
        "body": field(5, "AnyValue"),
        "attributes": field(6, "KeyValue"),
        "flags": field(8, "fixed32"),
        "traceId": field(9, "bytes-hex"),
        "spanId": field(10, "bytes-hex"),
        "observedTimeUnixNano": field(11, "fixed64"),
    },
    # metrics
    "ExportMetricsServiceRequest": {"resourceMetrics": field(1, "ResourceMetrics")},
    "ResourceMetrics": {
        "resource": field(1, "Resource"),
        "scopeMetrics": field(2, "ScopeMetrics"),
        "schemaUrl": field(3, "string"),
    },
    "ScopeMetrics": {"scope": field(1, "InstrumentationScope"), "metrics": field(2, "Metric")},
    "Metric": {
        "name": field(1, "string"),
        "description": field(2, "string"),
        "unit": field(3, "string"),
        "gauge": field(5, "Gauge", True),
        "sum": field(7, "Sum", True),
        "histogram": field(9, "Histogram", True),
    },
    "Gauge": {"dataPoints": field(1, "NumberDataPoint")},
    "Sum": {
        "dataPoints": field(1, "NumberDataPoint"),
        "aggregationTemporality": field(2, "varint"),
        "isMonotonic": field(3, "bool"),
    },
    "Histogram": {
        "dataPoints": field(1, "HistogramDataPoint"),
        "aggregationTemporality": field(2, "varint"),
    },
    "NumberDataPoint": {
        "startTimeUnixNano": field(2, "fixed64"),
        "timeUnixNano": field(3, "fixed64"),
        "asDouble": field(4, "double", True),
        "asInt": field(6, "sfixed64", True),
        "attributes": field(7, "KeyValue"),
        "flags": field(8, "varint"),
    },
    "HistogramDataPoint": {
        "startTimeUnixNano": field(2, "fixed64"),
        "timeUnixNano": field(3, "fixed64"),
        "count": field(4, "fixed64"),
        "sum": field(5, "double", True),
        "bucketCounts": field(6, "fixed64"),
        "explicitBounds": field(7, "double"),
        "attributes": field(9, "KeyValue"),
        "flags": field(10, "varint"),
        "min": field(11, "double", True),
        "max": field(12, "double", True),
    },
}


def is_default(wire_type, value):
    if wire_type == LEN:
        return value == ""
    return not float(value)  # numbers, possibly as decimal text, and booleans


def encode_field(number, kind, presence, value):
    if kind in MESSAGES:
        if isinstance(value, list):
            return b"".join(length_delimited(number, encode(kind, v)) for v in value)
        return length_delimited(number, encode(kind, value))
    wire_type, to_bytes = SCALARS[kind]
    if isinstance(value, list):  # proto3 packs repeated scalars; text and bytes repeat
        if not value:
            return b""
        if wire_type == LEN:
            return b"".join(length_delimited(number, to_bytes(v)) for v in value)
        return length_delimited(number, b"".join(to_bytes(v) for v in value))
    if not presence and is_default(wire_type, value):
        return b""
    if wire_type == LEN:
        return length_delimited(number, to_bytes(value))
    return key(number, wire_type) + to_bytes(value)


def encode(message, value):
    """The protobuf bytes of `value`, a dict in OTLP's JSON form of message `message`."""
    fields = MESSAGES[message]
    out = []
    for name, v in value.items():
        if name not in fields:
            raise KeyError(f"{message} has no field {name!r} known to this encoder")
        out.append(encode_field(*fields[name], v))
    return b"".join(out)
