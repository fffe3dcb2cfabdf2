// Statements whose text depends on which filters a request gives: the log search, the trace
// search (per service and operation, or one summary per trace) and the alert list. Every
// caller value goes into the parameter list, never into the text; only the alert list's
// limit, an integer, is written into the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "server/statement_builder.h"

namespace server {

// attr.KEY=VALUE: the attribute KEY holds the string VALUE, a number equal to VALUE read as
// a JSON number, or the boolean VALUE ("true", "false").
struct AttributeFilter {
    std::string key;
    std::string value;
    friend bool operator==(const AttributeFilter&, const AttributeFilter&) = default;
};

struct LogSearch {
    std::string service;  // empty: no filter
    std::string level;    // empty: no filter
    std::string q;        // empty: no filter; otherwise a case-insensitive message fragment
    base::Instant from;
    base::Instant to;
    int64_t limit = 100;
    bool withAttributes = false;  // also read the attributes column, as the last one
    std::string traceId;          // empty: no filter
    std::string host;             // empty: no filter
    // On the attributes column; without that column (withAttributes false) nothing matches.
    std::vector<AttributeFilter> attributes;
};

// A span's status, matched without regard to letter case; kUnset also matches no status.
enum class SpanStatus { kAny, kError, kOk, kUnset };

struct TraceSearch {
    std::string service;  // empty: no filter
    base::Instant from;
    base::Instant to;
    int64_t limit = 20;
    // Filters one span must meet all together; the duration bounds are inclusive.
    std::optional<int64_t> minDurationNs;
    std::optional<int64_t> maxDurationNs;
    SpanStatus status = SpanStatus::kAny;
    std::string operation;  // empty: no filter
    std::vector<AttributeFilter> attributes;
};

AssembledStatement logSearchStatement(const LogSearch& search);
// One row per trace, service and operation: trace_id, service, operation, the earliest start
// and the longest duration_ns.
AssembledStatement traceSearchStatement(const TraceSearch& search);
// One row per trace, newest first: trace_id, root service, root operation, earliest start,
// latest end, span count, error span count, the services as a sorted JSON list of texts.
// The duration bounds apply to the trace (latest end minus earliest start), not to a span.
AssembledStatement traceGroupStatement(const TraceSearch& search);
// `status` empty: every alert.
AssembledStatement alertListStatement(const std::string& status, int64_t limit);

}  // namespace server
