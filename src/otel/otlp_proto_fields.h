// Field-level building blocks of the OTLP protobuf readers, on top of protozero's pull reader:
// each accessor checks the wire type before it reads (protozero checks it only in debug
// builds), texts are repaired to valid UTF-8, IDs become hexadecimal and times decimal text.
// A malformed message throws DecodeFailure or one of protozero's exceptions; decodeGuarded
// turns both into the error text, so nothing leaves the readers.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/record_budget.h"
#include "base/unicode.h"
#include "json/decode.h"

namespace otel::proto {

using protozero::pbf_reader;
using Wire = protozero::pbf_wire_type;

struct DecodeFailure {
    std::string text;
};

// Charges the record memory of the decode running on this thread (base::chargeRecords);
// throws DecodeFailure past base::kMaxRecordBytes.
void chargeRecords(size_t bytes);

// Wrong wire type for field r.tag() of `message`; `want` names the accepted wire type(s).
[[noreturn]] void failWireType(const pbf_reader& r, const char* message, const char* want);
// A length that needs five or more bytes: decoded in full and refused when it runs past the
// end of the message.
void checkLongLength(std::string_view rest);
std::string errorText(const protozero::exception& e);

// protozero keeps lengths in 32 bits and would take a longer one modulo 2^32.
inline void checkLength(const pbf_reader& r) {
    const std::string_view rest = r.data();
    if (rest.size() >= 5 && (rest[0] & rest[1] & rest[2] & rest[3] & 0x80) != 0) {
        checkLongLength(rest);
    }
}

inline std::string_view lengthField(pbf_reader& r, const char* message) {
    if (r.wire_type() != Wire::length_delimited) [[unlikely]]
        failWireType(r, message, "2");
    checkLength(r);
    return r.get_view();
}

inline uint64_t varintField(pbf_reader& r, const char* message) {
    if (r.wire_type() != Wire::varint) [[unlikely]]
        failWireType(r, message, "0");
    return r.get_uint64();
}

// int32 and enum fields: the low 32 bits of the varint, as protobuf reads them.
inline int32_t int32Field(pbf_reader& r, const char* message) {
    return static_cast<int32_t>(varintField(r, message));
}

inline uint64_t fixed64Field(pbf_reader& r, const char* message) {
    if (r.wire_type() != Wire::fixed64) [[unlikely]]
        failWireType(r, message, "1");
    return r.get_fixed64();
}

inline double doubleField(pbf_reader& r, const char* message) {
    if (r.wire_type() != Wire::fixed64) [[unlikely]]
        failWireType(r, message, "1");
    return r.get_double();
}

inline int64_t sfixed64Field(pbf_reader& r, const char* message) {
    if (r.wire_type() != Wire::fixed64) [[unlikely]]
        failWireType(r, message, "1");
    return r.get_sfixed64();
}

// A field the model does not carry.
inline void skipField(pbf_reader& r) {
    if (r.wire_type() == Wire::length_delimited) checkLength(r);
    r.skip();
}

// True when no byte has its high bit set; most texts are plain ASCII and need no further
// UTF-8 check.
inline bool isASCII(std::string_view bytes) {
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        high |= word;
    }
    for (; i < bytes.size(); ++i) high |= static_cast<uint8_t>(bytes[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

inline void assignText(std::string& out, std::string_view bytes) {
    if (isASCII(bytes) || base::isValidUTF8(bytes)) [[likely]]
        out.assign(bytes);
    else
        out = base::repairUTF8(bytes);
}

inline void assignTextField(pbf_reader& r, const char* message, std::string& out) {
    assignText(out, lengthField(r, message));
}

// Trace and span IDs: lower-case hexadecimal of the bytes, empty for none.
inline void assignIDField(pbf_reader& r, const char* message, std::string& out) {
    const std::string_view id = lengthField(r, message);
    if (id.empty())
        out.clear();
    else
        out = base::hexLower(id);
}

template <class Integer>
void assignDecimal(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.assign(digits, end);
}

// The number of times field `tag` occurs in a message.
size_t countField(std::string_view message, protozero::pbf_tag_type tag);

// One item of a repeated message field, read by `read(bytes, item)` into a new last element of
// `list`. An empty list is sized at its first item for the items left in the message. A list
// that already holds items from an earlier copy of its message (copies merge) grows as usual:
// sizing it exactly at each copy would move it over and over.
template <class List, class Read>
void readItem(pbf_reader& r, const char* message, List& list, Read&& read) {
    using Item = typename List::value_type;
    const protozero::pbf_tag_type tag = r.tag();
    const std::string_view bytes = lengthField(r, message);
    if (list.empty()) {
        const size_t items = 1 + countField(r.data(), tag);
        chargeRecords(items * sizeof(Item));
        list.reserve(items);
    } else if (list.size() == list.capacity()) {
        chargeRecords(list.size() * sizeof(Item));
    }
    read(bytes, list.emplace_back());
}

template <class Read>
json::DecodeError decodeGuarded(Read&& read) {
    const base::RecordBudgetScope budget;
    try {
        read();
        return std::nullopt;
    } catch (const DecodeFailure& failure) {
        return failure.text;
    } catch (const protozero::exception& e) {
        return errorText(e);
    }
}

}  // namespace otel::proto
