// The OTLP handlers: encoding, decoding, conversion, storage and the OTLP answer.
#include "otel/otlp_receiver.h"

#include <set>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "json/value.h"
#include "otel/otlp_convert.h"
#include "otel/otlp_exchange.h"
#include "otel/otlp_logs.h"
#include "otel/otlp_logs_convert.h"
#include "otel/otlp_metrics.h"
#include "otel/otlp_metrics_convert.h"
#include "otel/otlp_request.h"
#include "telemetry/batch_writer.h"
#include "telemetry/rows.h"

namespace otel {

namespace {

// Serves the three OTLP exports along one path: find the encoding, decode, convert, write the rows
// as a batch, log the counts and answer in the encoding found at the start. When the encoding or
// the decoding step fails, the handler ends without writing an answer of its own. An unreachable
// database leads to answerUnavailable, while rows refused one by one become a rejected count with
// the first error. Metrics need an extra step, since one data point can give several rows and the
// count is of points.
void logReceived(const char* what, size_t received, size_t saved) {
    base::log::printf("📡 OTLP: Received %d %s, saved %d", static_cast<int>(received), what,
                      static_cast<int>(saved));
}

// The JSON trace answer keeps its one form: the rejected count, even when it is 0.
json::Value jsonTracePartialSuccess(size_t rejectedSpans) {
    return json::object({{"partialSuccess", json::object({{"rejectedSpans", rejectedSpans}})}});
}

// The JSON form carries only the count, so errorMessage reaches the client in the other encoding
// alone.
void answerTraces(http::Context& c, Encoding encoding, size_t rejected,
                  const std::string& errorMessage) {
    if (encoding == Encoding::kJson) {
        c.json(200, jsonTracePartialSuccess(rejected));
    } else {
        answerExport(c, encoding, {}, static_cast<int64_t>(rejected), errorMessage);
    }
}

}  // namespace

boost::asio::awaitable<void> OTLPReceiver::HandleTraces(http::Context& c) {
    const std::optional<Encoding> encoding = requestEncoding(c);
    if (!encoding) co_return;
    ExportTraceServiceRequest request;
    if (!decodeRequest(c, *encoding, request)) co_return;

    const std::vector<InternalSpan> spans = convertOTLPToInternal(request);
    // Nothing to store: answered with a rejected count of 0 and without touching the database.
    if (spans.empty()) {
        answerTraces(c, *encoding, 0, {});
        co_return;
    }
    auto write =
        telemetry::writeBatch(db_, telemetry::spanRows(spans), "Error inserting OTLP span: ");
    // An awaitable can be moved but not copied, and co_await takes it as an rvalue, hence the
    // std::move. The spans are a local of this coroutine, so they stay alive while the write is
    // suspended.
    const telemetry::WriteOutcome outcome = co_await std::move(write);
    logReceived("spans", spans.size(), outcome.saved);
    // Comes before the partial answer because OTLP clients do not resend after a partial success.
    if (outcome.unreachable) co_return answerUnavailable(c, *encoding);
    // With 10 spans of which 8 were saved, 2 are reported as rejected.
    answerTraces(c, *encoding, spans.size() - outcome.saved, outcome.firstError);
}

boost::asio::awaitable<void> OTLPReceiver::HandleLogs(http::Context& c) {
    const std::optional<Encoding> encoding = requestEncoding(c);
    if (!encoding) co_return;
    ExportLogsServiceRequest request;
    if (!decodeRequest(c, *encoding, request)) co_return;

    // The clock is read once, so the whole request is converted against the same instant.
    const std::vector<telemetry::LogEntry> logs = convertLogs(request, base::Instant::now());
    if (logs.empty()) {
        answerExport(c, *encoding, "rejectedLogRecords", 0, {});
        co_return;
    }
    auto write = telemetry::writeBatch(db_, telemetry::logWithAttributesRows(logs),
                                       "Error inserting OTLP log: ");
    const telemetry::WriteOutcome outcome = co_await std::move(write);
    logReceived("log records", logs.size(), outcome.saved);
    if (outcome.unreachable) co_return answerUnavailable(c, *encoding);
    answerExport(c, *encoding, "rejectedLogRecords",
                 static_cast<int64_t>(logs.size() - outcome.saved), outcome.firstError);
}

boost::asio::awaitable<void> OTLPReceiver::HandleMetrics(http::Context& c) {
    const std::optional<Encoding> encoding = requestEncoding(c);
    if (!encoding) co_return;
    ExportMetricsServiceRequest request;
    if (!decodeRequest(c, *encoding, request)) co_return;

    MetricRows converted = convertMetrics(request, base::Instant::now());
    // A point counts as rejected once, however many of its rows the database refused.
    std::set<size_t> refusedPoints;
    // A reason from the conversion takes precedence; the database's first error is used only when
    // this is empty.
    std::string firstError = converted.firstReason;
    size_t saved = 0;
    // With no rows the write and the log line are skipped, and the answer rests on the points the
    // conversion rejected.
    if (!converted.rows.empty()) {
        auto write = telemetry::writeBatch(db_, telemetry::metricRows(converted.rows),
                                           "Error inserting OTLP metric: ");
        const telemetry::WriteOutcome outcome = co_await std::move(write);
        if (outcome.unreachable) {
            logReceived("data points", converted.acceptedPoints + converted.rejectedPoints, 0);
            co_return answerUnavailable(c, *encoding);
        }
        // Refused rows are indexes into converted.rows, and pointOfRow maps them back to points.
        // With pointOfRow {0, 0, 1} and rows 0 and 1 refused, the set holds only point 0, so of 2
        // accepted points 1 counts as saved.
        for (size_t row : outcome.refused) refusedPoints.insert(converted.pointOfRow[row]);
        if (firstError.empty()) firstError = outcome.firstError;
        // The subtraction is unsigned, so pointOfRow must not name more distinct points than
        // acceptedPoints.
        saved = converted.acceptedPoints - refusedPoints.size();
        logReceived("data points", converted.acceptedPoints + converted.rejectedPoints, saved);
    }
    const size_t rejected = converted.rejectedPoints + refusedPoints.size();
    // The text is dropped when nothing was rejected, because OTLP reads a message with a count of
    // 0 as a warning.
    answerExport(c, *encoding, "rejectedDataPoints", static_cast<int64_t>(rejected),
                 rejected == 0 ? std::string() : firstError);
}

}  // namespace otel
