// The indexes built in the background once the server listens, and which of them are ready.
// Handlers consult IndexState to choose statements that are only fast with an index; until
// it is ready they keep the statement that is fine without it.
#pragma once

#include <array>
#include <atomic>
#include <string_view>

namespace server {

struct BackgroundIndex {
    std::string_view name;
    std::string_view table;
    std::string_view definition;  // what follows "ON <table>"
    bool needsTrigram = false;    // its operator class comes from the pg_trgm extension
};

inline constexpr std::string_view kIndexSpansStartTime = "idx_spans_start_time";
inline constexpr std::string_view kIndexSpansServiceStartTime = "idx_spans_service_start_time";
inline constexpr std::string_view kIndexMetricsSeries = "idx_metrics_service_name_timestamp";
inline constexpr std::string_view kIndexLogsServiceTimestamp = "idx_logs_service_timestamp";
inline constexpr std::string_view kIndexLogsHostTimestamp = "idx_logs_host_timestamp";
inline constexpr std::string_view kIndexLogsTraceId = "idx_logs_trace_id";
inline constexpr std::string_view kIndexLogsMessageTrigram = "idx_logs_message_trgm";

// In build order: the cheap B-trees the retention sweep and the series queries need first,
// the trigram index (by far the slowest to build) last. Metrics, the table written fastest,
// gets one: every index there costs about a third of its ingestion rate.
inline constexpr std::array<BackgroundIndex, 7> kBackgroundIndexes = {{
    {kIndexSpansStartTime, "spans", "(start_time)"},
    {kIndexSpansServiceStartTime, "spans", "(service, start_time)"},
    {kIndexMetricsSeries, "metrics", "(service, name, timestamp)"},
    {kIndexLogsServiceTimestamp, "logs", "(service, timestamp)"},
    {kIndexLogsHostTimestamp, "logs", "(host, timestamp)"},
    {kIndexLogsTraceId, "logs", "(trace_id)"},
    {kIndexLogsMessageTrigram, "logs", "USING gin (message gin_trgm_ops)", true},
}};

// Readiness of the background indexes. Written by the builder on one reactor, read by
// handlers on every reactor; an index once ready stays ready.
class IndexState {
  public:
    // False for a name that is not one of kBackgroundIndexes.
    bool ready(std::string_view name) const;
    void markReady(std::string_view name);

  private:
    std::array<std::atomic<bool>, kBackgroundIndexes.size()> ready_{};
};

}  // namespace server
