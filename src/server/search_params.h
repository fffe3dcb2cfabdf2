// Readers of the search filters of the trace and log searches and of the trace detail's
// options. Unlike the window and the limit (params.h), a filter that cannot be read is the
// caller's error: a reader gives the text of the 400 answer, which names the parameter. An
// empty value is no filter, as for the older filters. And the text values of the query
// string as every read handler takes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/query_statements.h"

namespace http {
class Context;
}

namespace server {

// The text of a 400 answer; nothing when every parameter could be read.
using ParameterError = std::optional<std::string>;

// min_duration, max_duration, status, operation and every attr.KEY=VALUE into `search`.
ParameterError readTraceFilters(const http::Context& c, TraceSearch& search);
// group: false when absent, true for "trace".
ParameterError readTraceGrouping(const http::Context& c, bool& byTrace);
// trace_id, host and every attr.KEY=VALUE into `search`.
ParameterError readLogFilters(const http::Context& c, LogSearch& search);
// The trace detail's attributes=true|false.
ParameterError readDetailAttributes(const http::Context& c, bool& withAttributes);

}  // namespace server
