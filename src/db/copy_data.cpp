// COPY's text format (values separated by tabs, rows ended by newlines, \N for NULL, a few
// escapes) and binary format (a header, then per row a field count and per field its length
// and bytes in the type's binary form, then a trailer), as PostgreSQL's documentation of COPY
// describes them.
#include "db/copy_data.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace db {

namespace {

using Type = ParamValue::Type;

// The instants binary COPY carries: 0001-01-01T00:00:00Z up to 10000-01-01T00:00:00Z.
constexpr int64_t kBinaryInstantsEnd = 253402300800;
// PostgreSQL counts timestamps in microseconds from 2000-01-01T00:00:00Z.
constexpr int64_t kPostgresEpochUnixSeconds = 946684800;

bool binaryCarries(const ParamValue& v) {
    return v.type() != Type::kTimestamptz ||
           (v.instant().unixSeconds >= base::kZeroInstantUnixSeconds &&
            v.instant().unixSeconds < kBinaryInstantsEnd);
}

bool holdsNul(const ParamValue& v) {
    return (v.type() == Type::kText || v.type() == Type::kJson) &&
           v.bytes().find('\0') != std::string::npos;
}

template <class Test>
bool anyValue(const std::vector<Statement>& rows, Test test) {
    return std::any_of(rows.begin(), rows.end(), [&](const Statement& row) {
        return std::any_of(row.params.begin(), row.params.end(),
                           [&](const Param& p) { return test(p.value); });
    });
}

// The server reads the fraction of a second of a timestamp's text as a double and rounds it
// to microseconds with rint: ties go to even (.0000025 s becomes 2 µs), after the double's own
// rounding (.0001255 s as a double is a little below the tie: 125 µs). The same steps here
// store the instant the text stores.
int64_t postgresMicros(const base::Instant& t) {
    double fraction = static_cast<double>(t.nanos) / 1e9;
    auto micros = static_cast<int64_t>(std::rint(fraction * 1000000));
    return (t.unixSeconds - kPostgresEpochUnixSeconds) * 1000000 + micros;
}

template <class Int>
void appendBigEndian(std::string& out, Int value) {
    auto u = static_cast<std::make_unsigned_t<Int>>(value);
    char bytes[sizeof(Int)];
    for (size_t i = 0; i < sizeof(Int); ++i)
        bytes[i] = static_cast<char>(u >> (8 * (sizeof(Int) - 1 - i)));
    out.append(bytes, sizeof bytes);
}

void appendBinaryValue(std::string& out, const ParamValue& v) {
    switch (v.type()) {
        case Type::kNull:
            appendBigEndian<int32_t>(out, -1);
            return;
        case Type::kText:
            appendBigEndian(out, static_cast<int32_t>(v.bytes().size()));
            out += v.bytes();
            return;
        case Type::kJson:
            // jsonb's binary form is a version number, 1, followed by the JSON text.
            appendBigEndian(out, static_cast<int32_t>(v.bytes().size() + 1));
            out += '\1';
            out += v.bytes();
            return;
        case Type::kFloat64: {
            // The text form of any NaN reads back as the one NaN of the server.
            double d = v.float64();
            appendBigEndian<int32_t>(out, 8);
            appendBigEndian(out, std::bit_cast<int64_t>(std::isnan(d) ? std::nan("") : d));
            return;
        }
        case Type::kInt64:
            appendBigEndian<int32_t>(out, 8);
            appendBigEndian(out, v.int64());
            return;
        case Type::kTimestamptz:
            appendBigEndian<int32_t>(out, 8);
            appendBigEndian(out, postgresMicros(v.instant()));
            return;
    }
}

// A text in COPY's text format: the server undoes these escapes; other bytes stand for
// themselves.
void appendEscaped(std::string& out, const std::string& v) {
    size_t plain = 0;  // the start of the bytes not yet copied
    for (size_t i = 0; i < v.size(); ++i) {
        const char* escaped;
        switch (v[i]) {
            case '\\':
                escaped = "\\\\";
                break;
            case '\t':
                escaped = "\\t";
                break;
            case '\n':
                escaped = "\\n";
                break;
            case '\r':
                escaped = "\\r";
                break;
            default:
                continue;
        }
        out.append(v, plain, i - plain);
        out += escaped;
        plain = i + 1;
    }
    out.append(v, plain);
}

void appendTextValue(std::string& out, const ParamValue& v) {
    if (v.isNull()) {
        out += "\\N";
    } else if (v.type() == Type::kText || v.type() == Type::kJson) {
        appendEscaped(out, v.bytes());
    } else {
        v.appendText(out);  // digits, signs, letters and punctuation that need no escape
    }
}

}  // namespace

std::optional<CopyFormat> copyFormatFor(const std::vector<Statement>& rows, CopyFormat wanted) {
    if (wanted == CopyFormat::kBinary &&
        !anyValue(rows, [](const ParamValue& v) { return !binaryCarries(v); }))
        return CopyFormat::kBinary;
    if (anyValue(rows, holdsNul)) return std::nullopt;
    return CopyFormat::kText;
}

std::string copyStatement(std::string_view copySql, CopyFormat format) {
    std::string sql(copySql);
    if (format == CopyFormat::kBinary) sql += " (FORMAT binary)";
    return sql;
}

void appendCopyStart(std::string& out, CopyFormat format) {
    if (format != CopyFormat::kBinary) return;
    // The signature, then the flags and the length of the header extension, both zero.
    out.append("PGCOPY\n\377\r\n\0", 11);
    appendBigEndian<int32_t>(out, 0);
    appendBigEndian<int32_t>(out, 0);
}

void appendCopyRow(std::string& out, const std::vector<Param>& params, CopyFormat format) {
    if (format == CopyFormat::kBinary) {
        appendBigEndian(out, static_cast<int16_t>(params.size()));
        for (const Param& p : params) appendBinaryValue(out, p.value);
        return;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += '\t';
        appendTextValue(out, params[i].value);
    }
    out += '\n';
}

void appendCopyEnd(std::string& out, CopyFormat format) {
    if (format == CopyFormat::kBinary) appendBigEndian<int16_t>(out, -1);
}

}  // namespace db
