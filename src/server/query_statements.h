// Statements whose text depends on which filters a request gives: the log search, the trace
// search and the alert list. Every caller value goes into the parameter list, never into
// the text; only the alert list's limit, an integer, is written into the text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/instant.h"
#include "server/statement_builder.h"

namespace server {

struct LogSearch {
    std::string service;  // empty: no filter
    std::string level;    // empty: no filter
    std::string q;        // empty: no filter; otherwise a case-insensitive message fragment
    base::Instant from;
    base::Instant to;
    int64_t limit = 100;
    bool withAttributes = false;  // also read the attributes column, as the last one
};

struct TraceSearch {
    std::string service;  // empty: no filter
    base::Instant from;
    base::Instant to;
    int64_t limit = 20;
};

AssembledStatement logSearchStatement(const LogSearch& search);
AssembledStatement traceSearchStatement(const TraceSearch& search);
// `status` empty: every alert.
AssembledStatement alertListStatement(const std::string& status, int64_t limit);

}  // namespace server
