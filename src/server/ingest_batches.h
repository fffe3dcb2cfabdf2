// The request bodies of the agents' ingestion routes: a list of records under one key.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "telemetry/records.h"

namespace server {

struct MetricBatch {
    std::vector<telemetry::Metric> metrics;
};
struct LogBatch {
    std::vector<telemetry::LogEntry> logs;
};
struct SpanBatch {
    std::vector<telemetry::Span> spans;
    std::string host;  // accepted and ignored
};

}  // namespace server

template <>
struct json::Describe<server::MetricBatch> {
    static constexpr auto fields =
        std::make_tuple(json::field("metrics", &server::MetricBatch::metrics));
};
template <>
struct json::Describe<server::LogBatch> {
    static constexpr auto fields = std::make_tuple(json::field("logs", &server::LogBatch::logs));
};
template <>
struct json::Describe<server::SpanBatch> {
    static constexpr auto fields = std::make_tuple(json::field("spans", &server::SpanBatch::spans),
                                                   json::field("host", &server::SpanBatch::host));
};
