// Encoding of in-memory values and the building blocks the record writer uses. The output
// matches Go's encoding/json byte for byte, which existing clients compare against.
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

namespace json {

namespace {

// Bytes that end the run of bytes copied unchanged: everything below 0x20, the quote, the
// backslash, the HTML-sensitive '<', '>' and '&', and every non-ASCII byte (which must be
// checked for valid UTF-8 and for U+2028/U+2029).
constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
    return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedByte(std::string& out, unsigned char c) {
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, 6);
}

// Length of the valid UTF-8 sequence at the front of s (which starts with a byte >= 0x80),
// or 0 when that byte begins no valid sequence.
size_t validSequenceLength(const unsigned char* s, size_t n) {
    const unsigned char b0 = s[0];
    auto in = [&](size_t i, unsigned char lo, unsigned char hi) {
        return i < n && s[i] >= lo && s[i] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    size_t runStart = 0;
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (!kSpecial[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t len = validSequenceLength(s + i, n - i);
            // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript source.
            const bool lineSeparator =
                len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9);
            if (len != 0 && !lineSeparator) {
                i += len;
                continue;
            }
            out.append(text.data() + runStart, i - runStart);
            if (lineSeparator) {
                out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out += "\\ufffd";
                ++i;
            }
            runStart = i;
            continue;
        }
        out.append(text.data() + runStart, i - runStart);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                appendEscapedByte(out, c);
                break;  // other controls and < > &
        }
        ++i;
        runStart = i;
    }
    out.append(text.data() + runStart, n - runStart);
    out += '"';
}

void appendNumber(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";  // JSON has no such numbers; they never come from a decoded body
        return;
    }
    // The shortest digits that read back to d, in the form [-]d[.ddd]e±XX.
    char buf[32];
    const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
    int exponent = 0;
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);

    const double a = std::fabs(d);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out.append(buf, static_cast<size_t>(e + 1 - buf));
        // Go writes at least two exponent digits, but 1e-07 as 1e-7.
        if (exponent < 0)
            out += '-';
        else
            out += '+';
        const int ae = exponent < 0 ? -exponent : exponent;
        if (ae < 10 && exponent > 0) out += '0';
        char digits[8];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, ae).ptr);
        return;
    }
    // Fixed notation from the same digits, padded with zeros: 1.2345678901234567e+19 becomes
    // 12345678901234567000, not the exact 12345678901234567168.
    const char* p = buf;
    if (*p == '-') out += *p++;
    char digits[20];
    size_t n = 0;
    for (; p < e; ++p)
        if (*p != '.') digits[n++] = *p;
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out.append(digits, n);
    } else if (static_cast<size_t>(exponent) + 1 >= n) {
        out.append(digits, n);
        out.append(static_cast<size_t>(exponent) + 1 - n, '0');
    } else {
        out.append(digits, static_cast<size_t>(exponent) + 1);
        out += '.';
        out.append(digits + exponent + 1, n - static_cast<size_t>(exponent) - 1);
    }
}

void appendInt(std::string& out, int64_t i) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void appendArray(std::string& out, const Array& a) {
    out += '[';
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        appendValue(out, a[i]);
    }
    out += ']';
}

void appendObject(std::string& out, const Object& o) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : o) {
        if (!first) out += ',';
        first = false;
        appendString(out, k);
        out += ':';
        appendValue(out, v);
    }
    out += '}';
}

void appendValue(std::string& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::nullptr_t>)
                out += "null";
            else if constexpr (std::is_same_v<X, bool>)
                out += x ? "true" : "false";
            else if constexpr (std::is_same_v<X, int64_t>)
                appendInt(out, x);
            else if constexpr (std::is_same_v<X, double>)
                appendNumber(out, x);
            else if constexpr (std::is_same_v<X, std::string>)
                appendString(out, x);
            else if constexpr (std::is_same_v<X, Array>)
                appendArray(out, x);
            else if constexpr (std::is_same_v<X, Object>)
                appendObject(out, x);
            else
                out += x.text;  // Raw
        },
        v.storage());
}

std::string write(const Value& v) {
    std::string out;
    appendValue(out, v);
    return out;
}

}  // namespace json
