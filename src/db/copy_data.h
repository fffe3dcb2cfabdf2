// The data of COPY FROM STDIN: statements' parameters as rows, in COPY's text or binary
// format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/statement.h"

namespace db {

enum class CopyFormat : uint8_t {
    // Every value in its text form, parsed by the column type's input function.
    kText,
    // Numbers and instants as they are, texts as their bytes: the server parses no text for
    // a timestamptz, float8 or int8. Each value's type must be its column's: kText for text
    // and varchar, kJson for jsonb, kFloat64 for double precision, kInt64 for bigint,
    // kTimestamptz for timestamptz; the server refuses most mismatches, not all.
    kBinary,
};

// The format `rows` are copied in when `wanted` is asked for. Binary carries the instants of
// the years 1 to 9999 (an instant beyond is left for the server to judge in its text form) and
// leaves a NUL byte for the server to refuse; text cannot carry a NUL byte. Nothing when
// neither fits: the rows must go one by one, with bound parameters.
std::optional<CopyFormat> copyFormatFor(const std::vector<Statement>& rows, CopyFormat wanted);

// `copySql` ("COPY <table> (<columns>) FROM STDIN", without options) asking for `format`.
std::string copyStatement(std::string_view copySql, CopyFormat format);

// The data before the first row, one row, and the data after the last row.
void appendCopyStart(std::string& out, CopyFormat format);
void appendCopyRow(std::string& out, const std::vector<Param>& params, CopyFormat format);
void appendCopyEnd(std::string& out, CopyFormat format);

}  // namespace db
