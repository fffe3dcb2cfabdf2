// Readers of the search filters.
#include "server/search_params.h"

#include <string_view>
#include <vector>

#include "base/instant.h"
#include "base/unicode.h"
#include "http/context.h"
#include "http/text.h"

namespace server {

namespace {

// Turns query-string parameters into the fields of a search, or into the text of a 400 answer. The
// public readers call the small ones in turn and stop at the first error, so a search may be
// partly filled when an error comes back. Attribute filters are read from the raw query because
// their names are open-ended and may repeat.
constexpr std::string_view kAttributePrefix = "attr.";

ParameterError readDuration(const http::Context& c, std::string_view name,
                            std::optional<int64_t>& out) {
    const std::string text = c.query(name);
    if (text.empty()) return std::nullopt;
    // Holds nanoseconds: 250ms becomes 250000000.
    out = base::parseDuration(text);
    if (!out) return "Invalid " + std::string(name) + ": must be a duration, e.g. 250ms";
    return std::nullopt;
}

ParameterError readStatus(const http::Context& c, SpanStatus& out) {
    // Lowercased first, so ERROR is accepted too.
    const std::string text = http::asciiLowerCopy(c.query("status"));
    if (text.empty()) {
        out = SpanStatus::kAny;
    } else if (text == "error") {
        out = SpanStatus::kError;
    } else if (text == "ok") {
        out = SpanStatus::kOk;
    } else if (text == "unset") {
        out = SpanStatus::kUnset;
    } else {
        return "Invalid status: must be one of error, ok, unset";
    }
    return std::nullopt;
}

// Every attr.KEY=VALUE of the query string, in order, decoded as Context::query decodes.
ParameterError readAttributeFilters(const http::Context& c, std::vector<AttributeFilter>& out) {
    // Lives outside the lambda so that the error survives the walk over the pairs.
    ParameterError error;
    http::forEachPair(c.rawQuery(), [&](std::string_view rawKey, std::string_view rawValue) {
        std::string key = http::percentDecode(rawKey, true);
        if (!key.starts_with(kAttributePrefix)) return true;
        // Only the leading prefix goes: attr.http.method=GET gives the key http.method, and a bare
        // attr.=x is refused below.
        key.erase(0, kAttributePrefix.size());
        if (key.empty()) {
            error = "Invalid attribute filter: use attr.KEY=VALUE";
            return false;
        }
        std::string value = http::percentDecode(rawValue, true);
        // Repaired after decoding, since percent escapes can produce bytes that are not valid
        // UTF-8.
        base::makeValidUTF8(key);
        base::makeValidUTF8(value);
        out.push_back({std::move(key), std::move(value)});
        return true;
    });
    return error;
}

}  // namespace

ParameterError readTraceFilters(const http::Context& c, TraceSearch& search) {
    if (auto e = readDuration(c, "min_duration", search.minDurationNs)) return e;
    if (auto e = readDuration(c, "max_duration", search.maxDurationNs)) return e;
    if (auto e = readStatus(c, search.status)) return e;
    search.operation = c.query("operation");
    return readAttributeFilters(c, search.attributes);
}

ParameterError readTraceGrouping(const http::Context& c, bool& byTrace) {
    const std::string text = c.query("group");
    // Compared exactly, unlike status: group=Trace is refused.
    byTrace = text == "trace";
    if (!text.empty() && !byTrace) return "Invalid group: must be trace";
    return std::nullopt;
}

ParameterError readLogFilters(const http::Context& c, LogSearch& search) {
    search.traceId = c.query("trace_id");
    search.host = c.query("host");
    return readAttributeFilters(c, search.attributes);
}

ParameterError readDetailAttributes(const http::Context& c, bool& withAttributes) {
    const std::string text = c.query("attributes");
    // Absent, empty and "false" all mean without attributes; other spellings are refused.
    withAttributes = text == "true";
    if (!text.empty() && !withAttributes && text != "false") {
        return "Invalid attributes: must be true or false";
    }
    return std::nullopt;
}

}  // namespace server
