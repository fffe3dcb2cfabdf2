// What the fuzz targets share: the input as bytes, split into the parts a target reads,
// writing the converted records out as the query API and the attribute columns do (so that
// every field a conversion fills from the input also passes through the JSON writer), and
// the check behind the targets' properties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "json/writer.h"

namespace fuzz {

inline std::string_view inputBytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first '\n' (all of it when there is none), taken off the front of `rest`.
inline std::string_view takeLine(std::string_view& rest) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

// The first byte taken off the front of `rest`, 0 when it is empty.
inline uint8_t takeByte(std::string_view& rest) {
    if (rest.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
}

// A property the code under test must keep: when it does not, the run stops as a crash
// (libFuzzer keeps the input) with the property's text and the values involved.
inline void require(bool holds, const char* property, std::string_view got = {},
                    std::string_view want = {}) {
    if (holds) return;
    std::fprintf(stderr, "property failed: %s\n", property);
    if (!got.empty() || !want.empty()) {
        std::fprintf(stderr, "  got:  %.*s\n  want: %.*s\n", static_cast<int>(got.size()),
                     got.data(), static_cast<int>(want.size()), want.data());
    }
    std::abort();
}

// A JSON text as the writer writes what it reads back from it: each number -0 as 0 and each
// \ufffd escape as the character itself. The writer writes a negative zero as -0 (as Go
// does), which json::parse reads back as the integer 0 (a double member reads it as -0.0
// again); and it writes an invalid UTF-8 byte as the escape, which reads back as a valid
// U+FFFD, written as such. Both change a text once only.
inline std::string comparableJSON(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (inString) {
            if (ch == '\\') {
                if (text.substr(i + 1, 5) == "ufffd") {
                    out += "\xef\xbf\xbd";
                    i += 5;
                    continue;
                }
                out += ch;
                ++i;
                if (i < text.size()) out += text[i];
                continue;
            }
            inString = ch != '"';
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '-' && text.substr(i + 1, 1) == "0") {
            const char after = i + 2 < text.size() ? text[i + 2] : ',';
            if (after != '.' && after != 'e' && after != 'E') continue;
        }
        out += ch;
    }
    return out;
}

// A fixed arrival time keeps a run reproducible (records without a time of their own take it).
inline base::Instant receivedAt() { return base::Instant::fromUnixSeconds(1700000000); }

template <class Record>
void writeRecords(const std::vector<Record>& records) {
    std::string out;
    for (const Record& record : records) {
        out.clear();
        json::appendRecord(out, record);
    }
}

}  // namespace fuzz
