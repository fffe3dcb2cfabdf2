#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The OTLP targets get a few small valid export requests (every AnyValue kind, every metric kind,
packed and unpacked repeated fields, unknown fields) and a few edge inputs (empty, truncated,
wrong wire type, nesting too deep, invalid UTF-8). The other targets get a few valid inputs of
each kind they read and a few edge inputs, in the layout each target's source describes. Only
the files named here are (over)written.
Run from anywhere: python3 fuzz/make_seeds.py
"""

import base64
import ctypes
import ctypes.util
import gzip
import hashlib
import hmac
import json
import math
import os
import struct
import sys
import zlib

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# --- a tiny protobuf encoder ---------------------------------------------------------------

# The wire primitives are the benchmark encoder's (bench/otlp_proto.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from otlp_proto import (  # noqa: E402
    bytes_field as blob, double_field as double,
    fixed32_field as fixed32, fixed64_field as fixed64,
    sfixed64_field as sfixed64, varint, varint_field as uint)

MASK64 = (1 << 64) - 1


def text(field, s):
    return blob(field, s.encode() if isinstance(s, str) else s)


def msg(field, *parts):
    return blob(field, b"".join(parts))


def packed_fixed64(field, values):
    return blob(field, b"".join(struct.pack("<Q", v) for v in values))


def packed_double(field, values):
    return blob(field, b"".join(struct.pack("<d", v) for v in values))


def packed_varint(field, values):
    return blob(field, b"".join(varint(v) for v in values))


# common.proto


def any_string(s):
    return text(1, s)


def any_bool(b):
    return uint(2, int(b))


def any_int(n):
    return uint(3, n)


def any_double(x):
    return double(4, x)


def any_array(*values):
    return msg(5, *(msg(1, v) for v in values))


def any_kvlist(*pairs):
    return msg(6, *(msg(1, kv(k, v)) for k, v in pairs))


def any_bytes(b):
    return blob(7, b)


def kv(key, value):
    return text(1, key) + msg(2, value)


def attrs(field, *pairs):
    return b"".join(msg(field, kv(k, v)) for k, v in pairs)


def resource(*pairs):
    return msg(1, attrs(1, *pairs), uint(2, 0))


def scope(name, version):
    return msg(1, text(1, name), text(2, version), attrs(3, ("scope.attr", any_string("x"))))


EVERY_VALUE = (
    ("s", any_string("text")),
    ("b", any_bool(True)),
    ("i", any_int(-42)),
    ("d", any_double(2.5)),
    ("a", any_array(any_string("x"), any_int(7), any_array(any_bool(False)))),
    ("kv", any_kvlist(("inner", any_string("y")), ("n", any_int(1)))),
    ("bytes", any_bytes(b"\x00\x01\xfe")),
    ("empty", b""),
)

T0 = 1700000000_000000000
TRACE_ID = bytes.fromhex("5b8efff798038103d269b633813fc60c")
SPAN_ID = bytes.fromhex("eee19b7ec3c1b174")
PARENT_ID = bytes.fromhex("eee19b7ec3c1b173")

# trace.proto


def span(name, kind=2, status_code=1, full=True):
    parts = [blob(1, TRACE_ID), blob(2, SPAN_ID), text(5, name), uint(6, kind),
             fixed64(7, T0), fixed64(8, T0 + 1_500_000)]
    if full:
        parts += [
            text(3, "vendor=1"), blob(4, PARENT_ID), fixed32(16, 0x301),
            attrs(9, *EVERY_VALUE), uint(10, 0),
            msg(11, fixed64(1, T0 + 1000), text(2, "event"), attrs(3, ("e", any_int(1)))),
            msg(13, blob(1, TRACE_ID), blob(2, SPAN_ID), attrs(4, ("l", any_bool(True)))),
            msg(15, text(2, "fine"), uint(3, status_code)),
        ]
    return msg(2, *parts)


def traces_request(*spans, service="checkout"):
    return msg(1, resource(("service.name", any_string(service))),
               msg(2, scope("tracer", "1.0"), *spans, text(3, "https://schema")),
               text(3, "https://schema"))


# logs.proto


def log_record(body, severity=9, severity_text="INFO", with_ids=True):
    parts = [fixed64(1, T0), fixed64(11, T0 + 5), uint(2, severity), text(3, severity_text),
             msg(5, body), attrs(6, *EVERY_VALUE), uint(7, 0), fixed32(8, 1)]
    if with_ids:
        parts += [blob(9, TRACE_ID), blob(10, SPAN_ID)]
    parts.append(text(12, "event.name"))
    return msg(2, *parts)


def logs_request(*records):
    return msg(1, resource(("service.name", any_string("api")), ("host.name", any_string("h1"))),
               msg(2, scope("logger", "2.0"), *records))


# metrics.proto


def number_point(value_part, flags=0):
    return (attrs(7, ("route", any_string("/a")), ("code", any_int(200))) + fixed64(2, T0) +
            fixed64(3, T0 + 10) + value_part + uint(8, flags))


def metric(name, field, body):
    return msg(2, text(1, name), text(2, "description"), text(3, "ms"), msg(field, body))


def histogram_point(packed=True):
    counts, bounds = [1, 2, 3], [0.5, 1.0]
    if packed:
        buckets = packed_fixed64(6, counts) + packed_double(7, bounds)
    else:
        buckets = (b"".join(fixed64(6, c) for c in counts) +
                   b"".join(double(7, b) for b in bounds))
    return msg(1, attrs(9, ("k", any_string("v"))), fixed64(2, T0), fixed64(3, T0 + 10),
               fixed64(4, 6), double(5, 4.25), buckets, uint(10, 0), double(11, 0.1),
               double(12, 3.0))


def exponential_point():
    return msg(1, attrs(1, ("k", any_string("v"))), fixed64(2, T0), fixed64(3, T0 + 10),
               fixed64(4, 5), double(5, 12.5), uint(6, 3), fixed64(7, 1),
               msg(8, uint(1, 2), packed_varint(2, [1, 2])), msg(9, uint(1, 0)),
               uint(10, 0), double(14, 0.0))


def summary_point():
    return msg(1, attrs(7, ("k", any_string("v"))), fixed64(2, T0), fixed64(3, T0 + 10),
               fixed64(4, 3), double(5, 9.0), msg(6, double(1, 0.5), double(2, 2.0)),
               msg(6, double(1, 0.99), double(2, 4.0)), uint(8, 0))


def metrics_request(*metrics):
    return msg(1, resource(("service.name", any_string("worker"))),
               msg(2, scope("meter", "3.0"), *metrics))


def gauge_and_sums():
    exemplar = msg(5, fixed64(2, T0), double(3, 1.0), blob(4, SPAN_ID), blob(5, TRACE_ID))
    return metrics_request(
        metric("temperature", 5, msg(1, number_point(double(4, 21.5)) + exemplar)),
        metric("queue", 5, msg(1, number_point(sfixed64(6, -3)))),
        metric("requests", 7, msg(1, number_point(sfixed64(6, 10))) + uint(2, 2) + uint(3, 1)),
        metric("balance", 7, msg(1, number_point(double(4, -1.5))) + uint(2, 1) + uint(3, 0)),
        metric("gap", 5, msg(1, number_point(b"", flags=1))),
    )


# --- JSON (OTLP's JSON mapping) ------------------------------------------------------------

J_TRACE_ID = TRACE_ID.hex()
J_SPAN_ID = SPAN_ID.hex()

J_EVERY_VALUE = [
    {"key": "s", "value": {"stringValue": "text"}},
    {"key": "b", "value": {"boolValue": True}},
    {"key": "i", "value": {"intValue": "-42"}},
    {"key": "i_number", "value": {"intValue": 42}},
    {"key": "d", "value": {"doubleValue": 2.5}},
    {"key": "nan", "value": {"doubleValue": "NaN"}},
    {"key": "a", "value": {"arrayValue": {"values": [
        {"stringValue": "x"}, {"intValue": "7"}, {"arrayValue": {"values": [{"boolValue": False}]}}]}}},
    {"key": "kv", "value": {"kvlistValue": {"values": [{"key": "inner", "value": {"stringValue": "y"}}]}}},
    {"key": "bytes", "value": {"bytesValue": "AAH+"}},
    {"key": "empty", "value": {}},
    {"key": "null", "value": None},
]


def j_resource(**attributes):
    return {"attributes": [{"key": k, "value": {"stringValue": v}} for k, v in attributes.items()],
            "droppedAttributesCount": 0}


def j_traces_full():
    return {"resourceSpans": [{
        "resource": j_resource(**{"service.name": "checkout"}),
        "scopeSpans": [{
            "scope": {"name": "tracer", "version": "1.0"},
            "spans": [{
                "traceId": J_TRACE_ID, "spanId": J_SPAN_ID, "parentSpanId": "EEE19B7EC3C1B173",
                "traceState": "vendor=1", "flags": 769, "name": "GET /cart", "kind": 2,
                "startTimeUnixNano": str(T0), "endTimeUnixNano": str(T0 + 1_500_000),
                # The trace model reads doubleValue as a plain number only.
                "attributes": [a for a in J_EVERY_VALUE if a["key"] != "nan"],
                "events": [{"timeUnixNano": str(T0 + 1000), "name": "event",
                            "attributes": [{"key": "e", "value": {"intValue": 1}}]}],
                "links": [{"traceId": J_TRACE_ID, "spanId": J_SPAN_ID}],
                "status": {"code": 2, "message": "failed"},
            }, {
                "traceId": J_TRACE_ID, "spanId": "eee19b7ec3c1b175", "name": "child",
                "startTimeUnixNano": "1.5e9", "endTimeUnixNano": "",
            }],
            "schemaUrl": "https://schema",
        }],
    }]}


def j_logs_full():
    def record(body, **extra):
        r = {"timeUnixNano": str(T0), "observedTimeUnixNano": T0 + 5, "severityNumber": 9,
             "severityText": "INFO", "body": body, "attributes": J_EVERY_VALUE,
             "traceId": J_TRACE_ID, "spanId": J_SPAN_ID, "flags": 1, "eventName": "e"}
        r.update(extra)
        return r

    return {"resourceLogs": [{
        "resource": j_resource(**{"service.name": "api", "host.name": "h1"}),
        "scopeLogs": [{
            "scope": {"name": "logger", "version": "2.0"},
            "logRecords": [
                record({"stringValue": "hello"}),
                record({"kvlistValue": {"values": [{"key": "k", "value": {"intValue": "5"}}]}},
                       severityText="", severityNumber=17),
                record({"arrayValue": {"values": [{"doubleValue": "Infinity"}]}},
                       timeUnixNano="0", observedTimeUnixNano="0"),
                record({"bytesValue": "aGk="}, severityText="Warn"),
                {"body": {"intValue": 3}},
            ],
        }],
    }]}


def j_number_point(**value):
    point = {"attributes": [{"key": "route", "value": {"stringValue": "/a"}},
                            {"key": "code", "value": {"intValue": 200}}],
             "startTimeUnixNano": str(T0), "timeUnixNano": str(T0 + 10)}
    point.update(value)
    return point


def j_metrics_full():
    return {"resourceMetrics": [{
        "resource": j_resource(**{"service.name": "worker"}),
        "scopeMetrics": [{
            "scope": {"name": "meter", "version": "3.0"},
            "metrics": [
                {"name": "temperature", "unit": "C", "gauge": {"dataPoints": [
                    j_number_point(asDouble=21.5), j_number_point(asDouble="NaN"),
                    j_number_point(flags=1)]}},
                {"name": "requests", "sum": {"dataPoints": [j_number_point(asInt="10")],
                                             "aggregationTemporality": 2, "isMonotonic": True}},
                {"name": "balance", "sum": {"dataPoints": [j_number_point(asInt=-3)],
                                            "aggregationTemporality": 1}},
                {"name": "latency", "histogram": {"dataPoints": [{
                    "startTimeUnixNano": str(T0), "timeUnixNano": str(T0 + 10), "count": "6",
                    "sum": 4.25, "bucketCounts": ["1", 2, "3"], "explicitBounds": [0.5, 1.0],
                    "min": 0.1, "max": 3.0}], "aggregationTemporality": 2}},
                {"name": "size", "exponentialHistogram": {"dataPoints": [{
                    "timeUnixNano": str(T0), "count": 5, "sum": 12.5, "scale": 3,
                    "zeroCount": "1", "positive": {"offset": 2, "bucketCounts": ["1", "2"]}}],
                    "aggregationTemporality": 1}},
                {"name": "duration", "summary": {"dataPoints": [{
                    "timeUnixNano": str(T0), "count": "3", "sum": 9.0, "quantileValues": [
                        {"quantile": 0.5, "value": 2.0}, {"quantile": 0.99, "value": 4.0}]}]}},
            ],
        }],
    }]}


# --- the corpus ----------------------------------------------------------------------------


def deep_array(depth, inner):
    value = inner
    for _ in range(depth):
        value = any_array(value)
    return value


def j_deep_array(depth):
    value = {"stringValue": "bottom"}
    for _ in range(depth):
        value = {"arrayValue": {"values": [value]}}
    return value


def proto_seeds():
    full_traces = traces_request(span("GET /cart"), span("child", kind=3, status_code=2,
                                                         full=False))
    full_logs = logs_request(
        log_record(any_string("hello")),
        log_record(any_kvlist(("k", any_int(5))), severity=17, severity_text=""),
        log_record(any_array(any_double(math.inf)), with_ids=False),
        log_record(any_bytes(b"hi"), severity_text="Warn"),
        msg(2, msg(5, any_int(3))),
    )
    full_metrics = gauge_and_sums()
    histograms = metrics_request(
        metric("latency", 9, histogram_point(packed=True) + uint(2, 2)),
        metric("latency_unpacked", 9, histogram_point(packed=False) + uint(2, 1)),
        metric("size", 10, exponential_point() + uint(2, 1)),
        metric("duration", 11, summary_point()),
    )
    unknown = uint(99, 1) + fixed32(98, 7) + fixed64(97, 7) + text(96, "skip")
    return {
        "otlp_traces_proto": {
            "full.bin": full_traces,
            "minimal.bin": msg(1, msg(2, msg(2, blob(1, TRACE_ID), blob(2, SPAN_ID)))),
            "unknown_fields.bin": unknown + full_traces + unknown,
            "invalid_utf8.bin": traces_request(span("bad \xff\xfe name".encode("latin-1")),
                                               service=b"\xc3\x28"),
            "deep_nesting.bin": msg(1, msg(2, msg(2, blob(1, TRACE_ID), attrs(9, (
                "deep", deep_array(65, any_string("bottom"))))))),
            "wrong_wire_type.bin": msg(1, uint(2, 5)),
            "truncated.bin": full_traces[: len(full_traces) // 2],
            "empty.bin": b"",
        },
        "otlp_logs_proto": {
            "full.bin": full_logs,
            "minimal.bin": msg(1, msg(2, msg(2, msg(5, any_string("x"))))),
            "unknown_fields.bin": unknown + full_logs,
            "deep_nesting.bin": logs_request(msg(2, msg(5, deep_array(64, any_int(1))))),
            "wrong_wire_type.bin": msg(1, msg(2, msg(2, uint(5, 1)))),
            "truncated.bin": full_logs[: len(full_logs) * 2 // 3],
            "empty.bin": b"",
        },
        "otlp_metrics_proto": {
            "gauge_sum.bin": full_metrics,
            "histograms.bin": histograms,
            "unknown_fields.bin": unknown + histograms,
            "oneof_twice.bin": metrics_request(msg(2, text(1, "twice"), msg(5, msg(
                1, number_point(double(4, 1.0)))), msg(7, msg(1, number_point(sfixed64(6, 2)))))),
            "non_finite.bin": metrics_request(metric("inf", 5, msg(1, number_point(
                double(4, math.inf))) + msg(1, number_point(double(4, math.nan))))),
            "truncated.bin": histograms[: len(histograms) // 2],
            "empty.bin": b"",
        },
    }


def json_seeds():
    def dump(value):
        return json.dumps(value, separators=(",", ":")).encode()

    full_traces = dump(j_traces_full())
    full_logs = dump(j_logs_full())
    full_metrics = dump(j_metrics_full())
    return {
        "otlp_traces_json": {
            "full.json": full_traces,
            "minimal.json": dump({"resourceSpans": [{"scopeSpans": [{"spans": [
                {"traceId": J_TRACE_ID, "spanId": J_SPAN_ID}]}]}]}),
            "null.json": b"null",
            "cased_keys.json": dump({"ResourceSpans": [{"SCOPESPANS": [{"spans": [
                {"TraceId": J_TRACE_ID, "kind": 1}]}]}]}),
            "wrong_type.json": dump({"resourceSpans": [{"scopeSpans": [{"spans": [
                {"kind": "SPAN_KIND_SERVER"}]}]}]}),
            "truncated.json": full_traces[: len(full_traces) // 2],
            "empty.json": b"",
        },
        "otlp_logs_json": {
            "full.json": full_logs,
            "minimal.json": dump({"resourceLogs": [{"scopeLogs": [{"logRecords": [
                {"body": {"stringValue": "x"}}]}]}]}),
            "deep_nesting.json": dump({"resourceLogs": [{"scopeLogs": [{"logRecords": [
                {"body": j_deep_array(65)}]}]}]}),
            "invalid_utf8.json": b'{"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":'
                                 b'{"stringValue":"\xff\xfe \\ud800"}}]}]}]}',
            "truncated.json": full_logs[: len(full_logs) // 2],
            "empty.json": b"",
        },
        "otlp_metrics_json": {
            "full.json": full_metrics,
            "minimal.json": dump({"resourceMetrics": [{"scopeMetrics": [{"metrics": [
                {"name": "m", "gauge": {"dataPoints": [{"asDouble": 1}]}}]}]}]}),
            "non_finite.json": dump({"resourceMetrics": [{"scopeMetrics": [{"metrics": [
                {"name": "m", "sum": {"dataPoints": [{"asDouble": "Infinity"},
                                                     {"asDouble": "-Infinity"}]}}]}]}]}),
            "big_integers.json": b'{"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"m",'
                                 b'"histogram":{"dataPoints":[{"count":"18446744073709551615",'
                                 b'"bucketCounts":[18446744073709551615,"1"],'
                                 b'"timeUnixNano":"18446744073709551615","startTimeUnixNano":9223372036854775807,'
                                 b'"sum":1e308,"explicitBounds":[]}]}}]}]}]}',
            "truncated.json": full_metrics[: len(full_metrics) // 2],
            "empty.json": b"",
        },
    }


# --- request bodies ------------------------------------------------------------------------


def brotli(data):
    """Brotli through the system encoder library (libbrotlienc, present with libbrotli-dev)."""
    name = ctypes.util.find_library("brotlienc")
    if name is None:
        sys.exit("make_seeds.py: libbrotlienc not found (package libbrotli-dev)")
    lib = ctypes.CDLL(name)
    out = ctypes.create_string_buffer(len(data) + 1024)
    size = ctypes.c_size_t(len(out))
    ok = lib.BrotliEncoderCompress(11, 22, 0, ctypes.c_size_t(len(data)), data,
                                   ctypes.byref(size), out)
    if not ok:
        sys.exit("make_seeds.py: brotli compression failed")
    return out.raw[:size.value]


def gz(data):
    return gzip.compress(data, mtime=0)


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def decompress_input(limit_steps, encoding, body):
    """body_decompress: two bytes of limit (1 + 64 * steps bytes), the encoding line, the body."""
    return struct.pack(">H", limit_steps) + encoding.encode() + b"\n" + body


def body_input(record, content_type, encoding, body):
    """body_decode: the record byte, the Content-Type and Content-Encoding lines, the body."""
    return bytes([record]) + content_type.encode() + b"\n" + encoding.encode() + b"\n" + body


METRIC, LOG, SPAN, AGENT, ALERT = range(5)


def dump(value):
    return json.dumps(value, separators=(",", ":")).encode()


def batch_bodies():
    metrics = {"metrics": [
        {"timestamp": "2024-01-02T03:04:05.123456789Z", "service": "api", "host": "h1",
         "name": "cpu", "value": 0.25, "metric_type": "gauge", "tags": {"core": "0"}},
        {"timestamp": "2024-01-02T03:04:05+05:30", "name": "requests", "value": 12,
         "Tags": None},
    ]}
    logs = {"logs": [
        {"timestamp": "2024-01-02T03:04:05Z", "service": "api", "host": "h1", "level": "error",
         "message": "boom \u2028 <b>", "trace_id": "5b8efff798038103d269b633813fc60c",
         "span_id": "eee19b7ec3c1b174", "source": "stderr", "container_id": "c1",
         "attributes": {"ignored": True}},
    ]}
    spans = {"host": "h1", "spans": [
        {"trace_id": "5b8efff798038103d269b633813fc60c", "span_id": "eee19b7ec3c1b174",
         "parent_span_id": "", "service": "checkout", "operation": "GET /cart",
         "start_time": "2024-01-02T03:04:05Z", "end_time": "2024-01-02T03:04:06.5Z",
         "duration_ns": 1500000000, "status_code": "OK", "status_message": "",
         "kind": "server", "attributes": {"http.status": 200, "nested": {"a": [1, "x", None]}}},
    ]}
    return dump(metrics), dump(logs), dump(spans)


def multipart(boundary, fields, file_field=None):
    parts = []
    for name, value in fields:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                     f"{value}\r\n")
    if file_field:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{file_field}"; '
                     f'filename="a.txt"\r\nContent-Type: text/plain\r\n\r\nfile body\r\n')
    parts.append(f"--{boundary}--\r\n")
    return "".join(parts).encode()


def body_seeds():
    metrics, logs, spans = batch_bodies()
    text = b"the quick brown fox jumps over the lazy dog " * 8
    two_members = gz(b"first member, ") + gz(b"second member")
    alert_fields = [("name", "disk full"), ("severity", "critical"), ("service", "db"),
                    ("host", "h1"), ("message", "95%"), ("fired_at", "2024-01-02T03:04:05Z")]
    return {
        "body_decompress": {
            "gzip.bin": decompress_input(64, "gzip", gz(text)),
            "x_gzip_two_members.bin": decompress_input(64, "X-GZIP", two_members),
            "deflate_zlib.bin": decompress_input(64, "deflate", zlib.compress(text)),
            "deflate_raw.bin": decompress_input(64, "deflate", raw_deflate(text)),
            "brotli.bin": decompress_input(64, "br", brotli(text)),
            "list.bin": decompress_input(64, " gzip ,identity, br", brotli(gz(text))),
            "identity.bin": decompress_input(0, "identity,", b"as it is"),
            "bomb.bin": decompress_input(1, "gzip", gz(b"\0" * 65536)),
            "brotli_bomb.bin": decompress_input(1, "brotli", brotli(b"\0" * 65536)),
            "truncated.bin": decompress_input(64, "gzip", gz(text)[:40]),
            "unsupported.bin": decompress_input(64, "zstd", b"\x28\xb5\x2f\xfd"),
            "empty.bin": b"",
        },
        "body_decode": {
            "metrics.bin": body_input(METRIC, "application/json", "", metrics),
            "metrics_gzip.bin": body_input(METRIC, "application/json; charset=utf-8", "gzip",
                                           gz(metrics)),
            "logs_brotli.bin": body_input(LOG, "application/json", "br", brotli(logs)),
            "spans.bin": body_input(SPAN, "application/vnd.kelvra+json", "", spans),
            "spans_deflate.bin": body_input(SPAN, "Application/JSON", "deflate",
                                            zlib.compress(spans)),
            "spans_form.bin": body_input(SPAN, "application/x-www-form-urlencoded", "",
                                         b"host=h%201&spans=ignored"),
            "agent_form.bin": body_input(AGENT, "application/x-www-form-urlencoded", "",
                                         b"hostname=web-1&IP=10.0.0.1&version=1.2.3"
                                         b"&last_seen=2024-01-02T03:04:05Z&hostname=web+2"),
            "agent_xml.bin": body_input(AGENT, "text/xml; charset=utf-8", "",
                                        b"<?xml version=\"1.0\"?><agent><hostname>db-1"
                                        b"</hostname><ip>10.0.0.2</ip><created_at>"
                                        b"2024-01-02T03:04:05.5-07:00</created_at></agent>"),
            "alert_multipart.bin": body_input(ALERT, 'multipart/form-data; boundary="XyZ"', "",
                                              multipart("XyZ", alert_fields, "attachment")),
            "alert_xml_gzip.bin": body_input(ALERT, "application/problem+xml", "gzip",
                                             gz(b"<alert><name>n</name><fired_at>bad"
                                                b"</fired_at></alert>")),
            "alert_json.bin": body_input(ALERT, "application/json", "", dump(
                {"name": "n", "fired_at": "2024-01-02T03:04:05Z",
                 "resolved_at": "2024-01-02T04:04:05Z"})),
            "unsupported.bin": body_input(METRIC, "text/plain", "", b"metrics"),
            "wrong_type.bin": body_input(LOG, "application/json", "", b'{"logs":{"a":1}}'),
            "empty.bin": b"",
        },
    }


# --- the JSON reader -----------------------------------------------------------------------


def json_reader_seeds():
    probe = {
        "text": "a\u00e9\u2028<&>\\\"", "number": -1.5e-7, "whole": -9223372036854775808,
        "small": 2147483647, "flag": True, "at": "2024-02-29T23:59:59.999999999-23:59",
        "maybe_at": "0000-01-01T00:00:00Z", "words": ["a", "b"],
        "items": [{"name": "i", "count": 3, "ratio": 0.5, "sizes": [1, 2, 3]}],
        "tags": {"k": "v"}, "attributes": {"n": 1, "s": "x", "l": [True, None], "o": {}},
        "any": [1, 2.5, "x", {"y": None}], "nested": {"name": "n"}, "extra": {"count": 1},
        "tree": {"label": "root", "children": [{"label": "c", "next": {"label": "n"}}]},
        "omitted": "o", "secret": "ignored", "shown": "ignored",
    }
    deep = {"label": "bottom"}
    for _ in range(40):
        deep = {"label": "x", "next": deep}
    return {
        "json_decode": {
            "full.json": dump(probe),
            "cased_keys.json": b'{"TEXT":"t","Whole":1,"\xe2\x84\xaaey":1,"tree":{"LABEL":"l"}}',
            "repeated_keys.json": b'{"nested":{"name":"a"},"nested":{"count":2},"words":["x"],'
                                  b'"words":null}',
            "deep_tree.json": dump({"tree": deep}),
            "big_numbers.json": b'{"number":123456789012345678901234567890,"whole":1.0}',
            "out_of_range.json": b'{"small":2147483648}',
            "bad_instant.json": b'{"at":"2024-02-30T00:00:00Z"}',
            "surrogates.json": b'{"text":"\\ud800 \\udc00 \\ud83d\\ude00 \xff"}',
            "null.json": b"null",
            "trailing.json": b'{"text":"x"} {}',
            "empty.json": b"",
        },
        "json_parse": {
            "token_payload.json": dump({"iss": "kelvra", "exp": 1700086400, "aud": ["a"],
                                        "nbf": 1.5e9, "scopes": None, "x": {"y": [False]}}),
            "numbers.json": b"[0,-0,-0.0,1e21,1e-7,9223372036854775807,9223372036854775808,"
                            b"-9223372036854775809,18446744073709551616,5e-324]",
            "texts.json": b'["\\u0000\\u001f\\"\\\\\\/\\b\\f\\n\\r\\t","\\ud800","\xc3\x28"]',
            "scalar.json": b'"just a text"',
            "duplicate_keys.json": b'{"a":1,"a":{"b":2},"A":3}',
            "truncated.json": b'{"a":[1,2',
            "empty.json": b"",
        },
    }


# --- credentials ---------------------------------------------------------------------------

FUZZ_SECRET = b"fuzz-secret"  # the fixed secret of auth_credential_fuzz.cpp


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def signed_token(header, payload, digest=hashlib.sha256):
    signing_input = b64url(header) + b"." + b64url(payload)
    return signing_input + b"." + b64url(hmac.new(FUZZ_SECRET, signing_input, digest).digest())


def credential_seeds():
    header = b'{"alg":"HS256","typ":"JWT"}'
    payload = dump({"iss": "kelvra", "sub": "u1", "exp": 1800000000, "iat": 1700000000,
                    "uid": "u1", "oid": "o1", "email": "a@b.c", "role": "admin", "jti": "j1"})
    odd_claims = dump({"uid": "u2", "exp": "1800000000.9", "nbf": 1.6e9, "aud": ["x", "y"],
                       "scopes": ["read", "write"], "Email": "e@f.g", "iat": None})
    key = b"kelvra_" + b"0123456789abcdef" * 4
    return {
        "auth_credential": {
            "bearer_token.bin": b"\x00Bearer " + signed_token(header, payload),
            "bare_token.bin": b"\x00" + signed_token(header, odd_claims),
            "expired_token.bin": b"\x00" + signed_token(header, dump({"exp": 1600000000})),
            "api_key.bin": b"\x00Bearer " + key,
            "api_key_short.bin": b"\x00" + key[:-1],
            "two_segments.bin": b"\x00a.b",
            "signed_hs256.bin": b"\x01\x00" + header + b"\n" + payload,
            "signed_hs512.bin": b"\x01\x02" + b'{"alg":"HS512"}\n' + odd_claims,
            "signed_mismatch.bin": b"\x01\x00" + b'{"alg":"HS384"}\n{}',
            "signed_none.bin": b"\x01\x00" + b'{"alg":"none","typ":"JWT"}\n{"exp":null}',
            "signed_early.bin": b"\x01\x01" + b'{"alg":"HS384"}\n{"nbf":"1900000000"}',
            "issued.bin": b"\x02\x01\xb1\x9b\x30" + b"u1\no1\na@b.c\nadmin\n0011aabb",
            "issued_odd_texts.bin": b"\x02\xff\xff\xff\xff" + b"<u>\n\xff\xfe\n\"q\"\n\n\xe2\x80\xa8",
        },
    }


# --- the HTTP request reader --------------------------------------------------------------

TOKEN = "Authorization: Bearer fuzz-token\r\n"


def connection(piece, *requests):
    """http_request: the byte giving the client's write size (0: all at once), the bytes."""
    return bytes([piece]) + b"".join(r.encode() if isinstance(r, str) else r for r in requests)


def request(method, target, headers="", body=b"", version="1.1"):
    head = f"{method} {target} HTTP/{version}\r\nHost: kelvra\r\n{headers}"
    if body and "Transfer-Encoding" not in headers:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def chunked(*chunks, trailer=""):
    return b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + \
        b"0\r\n" + trailer.encode() + b"\r\n"


def http_request_seeds():
    alert = dump({"name": "disk full", "severity": "critical", "host": "h1",
                  "fired_at": "2024-01-02T03:04:05Z"})
    json_type = "Content-Type: application/json\r\n"
    form_type = "Content-Type: application/x-www-form-urlencoded\r\n"
    chunked_te = "Transfer-Encoding: chunked\r\n"
    expect = "Expect: 100-continue\r\n"
    return {
        "http_request": {
            "get_health.bin": connection(0, request("GET", "/health")),
            "post_alert_json.bin": connection(0, request("POST", "/api/v1/alerts",
                                                         TOKEN + json_type, alert)),
            "post_alert_form_split.bin": connection(
                3, request("POST", "/api/v1/alerts", TOKEN + form_type,
                           b"name=disk&severity=warning&fired_at=2024-01-02T03%3A04%3A05Z")),
            "post_alert_xml_gzip.bin": connection(0, request(
                "POST", "/api/v1/alerts", TOKEN + "Content-Type: text/xml\r\n"
                "Content-Encoding: gzip\r\n", gz(b"<alert><name>n</name></alert>"))),
            "pipelined.bin": connection(
                0, request("GET", "/health"), request("HEAD", "/health"),
                request("GET", "/api/v1/me", TOKEN), request("GET", "/missing?x=1"),
                request("PUT", "/api/v1/alerts/7/resolve", TOKEN, b"{}"),
                request("OPTIONS", "/api/v1/alerts"),
                request("POST", "/v1/logs?panic", TOKEN, b"x"),
                request("GET", "/health", "Connection: close\r\n"), request("GET", "/health")),
            "chunked.bin": connection(
                7, request("POST", "/v1/logs", TOKEN + chunked_te,
                           chunked(b"hello ", b"chunked ", b"world", trailer="X-T: 1\r\n")),
                request("GET", "/health")),
            "expect_continue.bin": connection(0, request("POST", "/api/v1/alerts",
                                                         TOKEN + json_type + expect, alert)),
            "expect_continue_split.bin": connection(
                16, request("POST", "/api/v1/alerts", TOKEN + json_type + expect, alert),
                request("POST", "/v1/logs", TOKEN + expect, b"abc", version="1.0")),
            "expect_continue_refused.bin": connection(
                0, request("POST", "/api/v1/alerts", json_type + expect, alert)),
            "unauthenticated_body.bin": connection(
                0, request("POST", "/v1/logs", "Authorization: Bearer wrong\r\n", b"x" * 100),
                request("GET", "/health")),
            "oversize_content_length.bin": connection(
                0, b"POST /v1/logs HTTP/1.1\r\nHost: k\r\n" + TOKEN.encode() +
                b"Content-Length: 65537\r\n\r\nabc"),
            "chunked_over_limit.bin": connection(
                0, request("POST", "/v1/logs", TOKEN + chunked_te,
                           chunked(b"a" * 40000, b"b" * 30000))),
            "head_oversize.bin": connection(
                0, b"HEAD /health HTTP/1.1\r\nHost: k\r\nContent-Length: 65537\r\n\r\n"),
            "partial_body.bin": connection(
                0, b"POST /v1/logs HTTP/1.1\r\nHost: k\r\n" + TOKEN.encode() +
                b"Content-Length: 10\r\n\r\nshort"),
            "http10.bin": connection(0, request("GET", "/health", version="1.0"),
                                     request("GET", "/health", "Connection: keep-alive\r\n",
                                             version="1.0")),
            "unknown_method.bin": connection(0, request("PROPFIND", "/health", "", b"abc"),
                                             request("GET", "/health")),
            "bad_head_garbage.bin": connection(0, b"\x01\x02garbage\r\n\r\n"),
            "bad_content_length.bin": connection(
                0, b"GET /health HTTP/1.1\r\nContent-Length: nope\r\n\r\n"),
            "bad_chunk_size.bin": connection(
                0, request("POST", "/v1/logs", TOKEN + chunked_te, b"zz\r\nabc\r\n0\r\n\r\n")),
            "header_too_long.bin": connection(
                0, request("GET", "/health", "X-Pad: " + "p" * 4100 + "\r\n")),
            "header_split.bin": connection(1, request("GET", "/api/v1/me", TOKEN + "X-A: b\r\n"),
                                           request("GET", "/health")),
            "empty.bin": b"",
        },
    }


# --- routing, query strings, time texts ----------------------------------------------------


def text_seeds():
    return {
        "http_router": {
            "health.txt": b"GET\n/health",
            "health_cased.txt": b"HEAD\n/HEALTH//?x=1",
            "otlp_slash.txt": b"POST\n/v1/traces/",
            "ingest.txt": b"POST\n/api/v1/ingest/metrics",
            "trace_param.txt": b"GET\n/API/v1/traces/AbC-12%2F/?from=1h",
            "resolve.txt": b"PUT\n/api/v1/alerts/Id-9/RESOLVE",
            "empty_param.txt": b"PUT\n/api/v1/alerts//resolve",
            "delete_key.txt": b"DELETE\n/api/v1/api-keys/k1",
            "not_allowed.txt": b"PUT\n/api/v1/metrics",
            "options.txt": b"OPTIONS\n/health",
            "not_found.txt": b"GET\n/api/v10",
            "unknown_method.txt": b"PROPFIND\n/",
            "no_slash.txt": b"GET\n*",
        },
        "query_pairs": {
            "mixed.txt": b"a=1&b=x+y%20z&a=2&c&d=%zz%4&e%5Fkey=%E2%9C%93&&f=",
            "form.txt": b"name=x&count=5&on=t&ratio=1.5e3&at=2024-01-02T03:04:05Z&NAME=y",
            "folded.txt": b"Name=first&NAME=last&na%6De=exact",
            "bad_number.txt": b"name=n&count=12abc",
            "bad_bool.txt": b"on=yes",
            "plus_key.txt": b"a+b=1&a%20b=2&%=3&%2=4",
            "empty.txt": b"",
        },
        "time_texts": {
            "rfc3339_offset.txt": b"2024-01-02T03:04:05.123456789+05:30",
            "rfc3339_comma.txt": b"2024-02-29T23:59:59,5000000001Z",
            "rfc3339_edge.txt": b"0000-01-01T00:00:00-23:59",
            "rfc3339_end.txt": b"9999-12-31T23:59:59.999999999+23:59",
            "rfc3339_bad_day.txt": b"2023-02-29T00:00:00Z",
            "duration.txt": b"1h30m2.5s",
            "duration_negative.txt": b"-1.5h",
            "duration_micro.txt": b"1\xc2\xb5s2\xce\xbcs3us4ns5ms",
            "duration_max.txt": b"2562047h47m16.854775807s",
            "duration_min.txt": b"-2562047h47m16.854775808s",
            "duration_over.txt": b"2562048h",
            "seconds.txt": b"1700000000",
            "seconds_plus.txt": b"+42",
            "seconds_min.txt": b"-9223372036854775808",
            "bytes.bin": struct.pack("<qq", 1700000000, 5_000_000_123) + b"x",
            "empty.txt": b"",
        },
    }


def main():
    seeds = {**proto_seeds(), **json_seeds(), **body_seeds(), **json_reader_seeds(),
             **credential_seeds(), **text_seeds(), **http_request_seeds()}
    for target, files in seeds.items():
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print(f"{target}: {len(files)} seeds")


if __name__ == "__main__":
    main()
