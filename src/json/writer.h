// The JSON writer: records in field order (omit-empty honoured), ad-hoc objects with their
// keys sorted, numbers in the shortest form that reads back to the same double (fixed
// notation between 1e-6 and 1e21, exponent form outside, as Go writes them), '<', '>' and
// '&' escaped as \u003c \u003e \u0026, invalid UTF-8 written as U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/instant.h"
#include "json/record.h"
#include "json/value.h"

namespace json {

void appendString(std::string& out, std::string_view text);
void appendNumber(std::string& out, double d);
void appendInt(std::string& out, int64_t i);
void appendValue(std::string& out, const Value& v);
void appendArray(std::string& out, const Array& a);
void appendObject(std::string& out, const Object& o);

std::string write(const Value& v);

template <class T>
void appendRecord(std::string& out, const T& record);

namespace detail {

template <class M>
bool isEmpty(const M& m) {
    if constexpr (std::is_same_v<M, std::string>)
        return m.empty();
    else if constexpr (std::is_same_v<M, bool>)
        return !m;
    else if constexpr (std::is_arithmetic_v<M>)
        return m == 0;
    else if constexpr (IsVector<M>::value)
        return m.empty();
    else if constexpr (IsOptional<M>::value) {
        if (!m) return true;
        if constexpr (requires { m->empty(); })
            return m->empty();
        else
            return false;
    } else if constexpr (IsUniquePtr<M>::value)
        return m == nullptr;
    else if constexpr (std::is_same_v<M, Value>)
        return m.isNull();
    else if constexpr (Described<M> || std::is_same_v<M, base::Instant>)
        return false;  // as in Go
    else if constexpr (requires { m.empty(); })
        return m.empty();
    else
        return false;
}

template <class M>
void appendMember(std::string& out, const M& m) {
    if constexpr (std::is_same_v<M, std::string>)
        appendString(out, m);
    else if constexpr (std::is_same_v<M, bool>)
        out += m ? "true" : "false";
    else if constexpr (std::is_floating_point_v<M>)
        appendNumber(out, m);
    else if constexpr (std::is_integral_v<M>)
        appendInt(out, static_cast<int64_t>(m));
    else if constexpr (std::is_same_v<M, base::Instant>) {
        out += '"';
        base::appendRFC3339(out, m);
        out += '"';
    } else if constexpr (std::is_same_v<M, Value>)
        appendValue(out, m);
    else if constexpr (std::is_same_v<M, Object>)
        appendObject(out, m);
    else if constexpr (IsOptional<M>::value || IsUniquePtr<M>::value) {
        if (!m)
            out += "null";
        else
            appendMember(out, *m);
    } else if constexpr (IsVector<M>::value) {
        if (m.empty()) {
            out += "null";
            return;
        }
        out += '[';
        for (size_t i = 0; i < m.size(); ++i) {
            if (i) out += ',';
            appendMember(out, m[i]);
        }
        out += ']';
    } else if constexpr (requires {
                             m.begin()->first;
                             m.begin()->second;
                         }) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : m) {  // std::map: already sorted
            if (!first) out += ',';
            first = false;
            appendString(out, k);
            out += ':';
            appendMember(out, v);
        }
        out += '}';
    } else {
        static_assert(Described<M>, "member type not supported by the JSON writer");
        appendRecord(out, m);
    }
}

}  // namespace detail

template <class T>
void appendRecord(std::string& out, const T& record) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (f.flags & kSkip) return;
                    const auto& m = record.*(f.member);
                    if ((f.flags & kOmitEmpty) && detail::isEmpty(m)) return;
                    if (!first) out += ',';
                    first = false;
                    appendString(out, f.key);
                    out += ':';
                    detail::appendMember(out, m);
                }(),
                ...);
        },
        Describe<T>::fields);
    out += '}';
}

// A record as a value for an ad-hoc object.
template <class T>
Value record(const T& r) {
    Raw raw;
    appendRecord(raw.text, r);
    return Value(std::move(raw));
}

// A list of records (or texts, numbers...) as a value: null when empty, as a list that
// nothing was read into.
template <class T>
Value list(const std::vector<T>& items) {
    Raw raw;
    detail::appendMember(raw.text, items);
    return Value(std::move(raw));
}

// The same list, but [] when empty.
template <class T>
Value listOrEmpty(const std::vector<T>& items) {
    if (items.empty()) return Value(Raw{"[]"});
    return list(items);
}

}  // namespace json
