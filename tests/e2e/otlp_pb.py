"""OTLP protobuf messages for the tests, field numbers of opentelemetry-proto 1.x. Each function
returns the serialized bytes of one message."""

import os
import struct
import sys

# The wire primitives are the benchmark encoder's, which encodes whole requests given in
# OTLP's JSON form; these builders add the odd shapes the tests need (unpacked repeated
# fields, NaN, malformed messages) and read answers back.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from otlp_proto import (  # noqa: E402
    bytes_field as f_bytes, double_field as f_double, fixed32_field as f_fixed32,
    fixed64_field as f_fixed64, key as tag, varint, varint_field as f_varint)

__all__ = ["f_bytes", "f_double", "f_fixed32", "f_fixed64", "f_varint", "tag", "varint"]


def any_value(v):
    """AnyValue: str, bool, int, float, list (arrayValue), dict (kvlistValue), bytes."""
    if isinstance(v, bool):
        return f_varint(2, int(v))
    if isinstance(v, str):
        return f_bytes(1, v)
    if isinstance(v, int):
        return f_varint(3, v)
    if isinstance(v, float):
        return f_double(4, v)
    if isinstance(v, list):
        return f_bytes(5, b"".join(f_bytes(1, any_value(x)) for x in v))
    if isinstance(v, dict):
        return f_bytes(6, b"".join(f_bytes(1, key_value(k, x)) for k, x in v.items()))
    if isinstance(v, bytes):
        return f_bytes(7, v)
    raise TypeError(v)


def key_value(key, value):
    return f_bytes(1, key) + f_bytes(2, any_value(value))


def attributes(field, attrs):
    return b"".join(f_bytes(field, key_value(k, v)) for k, v in (attrs or {}).items())


def resource(attrs):
    return attributes(1, attrs)


def scope(name="", version=""):
    return (f_bytes(1, name) if name else b"") + (f_bytes(2, version) if version else b"")


# --- traces

def span(trace_id, span_id, name, start, end, parent_span_id="", kind=0, attrs=None,
         status_code=0, status_message="", events=()):
    """IDs as hex text; events as (time, name, attrs)."""
    out = f_bytes(1, bytes.fromhex(trace_id)) + f_bytes(2, bytes.fromhex(span_id))
    if parent_span_id:
        out += f_bytes(4, bytes.fromhex(parent_span_id))
    out += f_bytes(5, name)
    if kind:
        out += f_varint(6, kind)
    out += f_fixed64(7, start) + f_fixed64(8, end) + attributes(9, attrs)
    for time, event_name, event_attrs in events:
        out += f_bytes(11, f_fixed64(1, time) + f_bytes(2, event_name) + attributes(3, event_attrs))
    status = (f_bytes(2, status_message) if status_message else b"") + (
        f_varint(3, status_code) if status_code else b"")
    if status:
        out += f_bytes(15, status)
    return out


def traces_request(*resources):
    """resources: (resource attrs, [(scope name, scope version, [span bytes])])."""
    out = b""
    for attrs, scopes in resources:
        body = f_bytes(1, resource(attrs))
        for name, version, spans in scopes:
            body += f_bytes(2, f_bytes(1, scope(name, version)) + b"".join(
                f_bytes(2, s) for s in spans))
        out += f_bytes(1, body)
    return out


# --- logs

def log_record(time=0, observed=0, severity_number=0, severity_text="", body=None, attrs=None,
               trace_id="", span_id=""):
    out = b""
    if time:
        out += f_fixed64(1, time)
    if severity_number:
        out += f_varint(2, severity_number)
    if severity_text:
        out += f_bytes(3, severity_text)
    if body is not None:
        out += f_bytes(5, any_value(body))
    out += attributes(6, attrs)
    if trace_id:
        out += f_bytes(9, bytes.fromhex(trace_id))
    if span_id:
        out += f_bytes(10, bytes.fromhex(span_id))
    if observed:
        out += f_fixed64(11, observed)
    return out


def logs_request(*resources):
    """resources: (resource attrs, [log record bytes]) with one scope each."""
    return b"".join(f_bytes(1, f_bytes(1, resource(attrs)) + f_bytes(
        2, f_bytes(1, scope("e2e")) + b"".join(f_bytes(2, r) for r in records)))
        for attrs, records in resources)


# --- metrics

def number_point(value, time, attrs=None, flags=0):
    out = attributes(7, attrs) + f_fixed64(3, time)
    out += f_double(4, value) if isinstance(value, float) else tag(6, 1) + struct.pack("<q", value)
    if flags:
        out += f_varint(8, flags)
    return out


def histogram_point(count, total, buckets, bounds, time, attrs=None, packed=True):
    out = attributes(9, attrs) + f_fixed64(3, time) + f_fixed64(4, count) + f_double(5, total)
    if packed:
        out += f_bytes(6, b"".join(struct.pack("<Q", b) for b in buckets))
        out += f_bytes(7, b"".join(struct.pack("<d", b) for b in bounds))
    else:
        out += b"".join(f_fixed64(6, b) for b in buckets) + b"".join(f_double(7, b) for b in bounds)
    return out


def summary_point(count, total, quantiles, time, attrs=None):
    out = attributes(7, attrs) + f_fixed64(3, time) + f_fixed64(4, count) + f_double(5, total)
    for q, v in quantiles:
        out += f_bytes(6, f_double(1, q) + f_double(2, v))
    return out


def gauge(name, points):
    return f_bytes(1, name) + f_bytes(5, b"".join(f_bytes(1, p) for p in points))


def sum_metric(name, points, monotonic=True, temporality=2):
    body = b"".join(f_bytes(1, p) for p in points) + f_varint(2, temporality)
    if monotonic:
        body += f_varint(3, 1)
    return f_bytes(1, name) + f_bytes(7, body)


def histogram(name, points, temporality=2):
    return f_bytes(1, name) + f_bytes(9, b"".join(f_bytes(1, p) for p in points) +
                                      f_varint(2, temporality))


def exponential_histogram(name, count, total, time, temporality=2):
    point = f_fixed64(3, time) + f_fixed64(4, count) + f_double(5, total)
    return f_bytes(1, name) + f_bytes(10, f_bytes(1, point) + f_varint(2, temporality))


def summary(name, points):
    return f_bytes(1, name) + f_bytes(11, b"".join(f_bytes(1, p) for p in points))


def metrics_request(*resources):
    """resources: (resource attrs, [metric bytes]) with one scope each."""
    return b"".join(f_bytes(1, f_bytes(1, resource(attrs)) + f_bytes(
        2, f_bytes(1, scope("e2e")) + b"".join(f_bytes(2, m) for m in metrics)))
        for attrs, metrics in resources)


# --- answers

def read_fields(data):
    """The fields of one message as {number: [values]}: ints for varint and fixed, bytes for
    length-delimited."""
    fields, i = {}, 0
    while i < len(data):
        key, i = _read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _read_varint(data, i)
        elif wire == 1:
            value, i = struct.unpack_from("<Q", data, i)[0], i + 8
        elif wire == 2:
            length, i = _read_varint(data, i)
            value, i = data[i:i + length], i + length
        elif wire == 5:
            value, i = struct.unpack_from("<I", data, i)[0], i + 4
        else:
            raise ValueError(f"wire type {wire}")
        fields.setdefault(number, []).append(value)
    return fields


def _read_varint(data, i):
    shift = n = 0
    while True:
        byte = data[i]
        i += 1
        n |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return n, i
