// The OTLP trace handler: media type check, decoding, conversion, storage and the OTLP
// partial-success answer.
#include "otel/otlp_receiver.h"

#include <string_view>
#include <vector>

#include "base/log.h"
#include "json/value.h"
#include "otel/otlp_convert.h"
#include "otel/otlp_request.h"
#include "server/ingest_outcome.h"
#include "server/span_insert.h"

namespace otel {

namespace {

json::Value partialSuccess(size_t rejectedSpans) {
    return json::object({{"partialSuccess", json::object({{"rejectedSpans", rejectedSpans}})}});
}

}  // namespace

boost::asio::awaitable<void> OTLPReceiver::HandleTraces(http::Context& c) {
    // Only OTLP's JSON encoding is understood; protobuf bodies are turned away unread. The
    // test is a plain substring search, so an absent Content-Type passes and fails decoding.
    const std::string_view contentType = c.header("Content-Type");
    if (!contentType.empty() && contentType.find("application/json") == std::string_view::npos) {
        c.json(415, json::object({{"error", "Unsupported media type. Use application/json"}}));
        co_return;
    }

    ExportTraceServiceRequest request;
    if (auto err = c.decodeBody(request)) {
        base::log::printf("OTLP parse error: %s", err->c_str());
        c.json(400, json::object({{"error", "Failed to parse OTLP request: " + *err}}));
        co_return;
    }

    const std::vector<InternalSpan> spans = convertOTLPToInternal(request);
    if (spans.empty()) {
        c.json(200, partialSuccess(0));
        co_return;
    }

    db::CopyBatch rows{server::kSpanCopy, {}};
    rows.rows.reserve(spans.size());
    for (const InternalSpan& span : spans) rows.rows.push_back(server::spanInsert(span));
    auto write = db_.copyRows(std::move(rows));
    const std::vector<db::Result> results = co_await std::move(write);
    const server::WriteOutcome outcome =
        server::reportWrite(results, "Error inserting OTLP span: ");
    base::log::printf("📡 OTLP: Received %d spans, saved %d", static_cast<int>(spans.size()),
                      static_cast<int>(outcome.saved));
    if (outcome.unreachable) {
        // Exporters retry a 503 after Retry-After, so an outage loses no spans.
        c.setHeader("Retry-After", "5");
        c.json(503, json::object({{"error", "Database unavailable"}}));
        co_return;
    }
    c.json(200, partialSuccess(spans.size() - outcome.saved));
}

}  // namespace otel
