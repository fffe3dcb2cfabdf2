// Encoding detection, body reading and the answers of the OTLP/HTTP receivers.
#include "otel/otlp_exchange.h"

#include "telemetry/batch_writer.h"

namespace otel {

namespace {

constexpr std::string_view kProtobufType = "application/x-protobuf";
constexpr std::string_view kJsonType = "application/json";

void answerProtobuf(http::Context& c, int status, std::string body) {
    c.setStatus(status);
    c.setHeader("Content-Type", kProtobufType);
    c.setBody(std::move(body));
}

}  // namespace

// An empty result means the 415 answer is already set, so the caller only has to return. Types are
// searched as substrings, which lets "application/json; charset=utf-8" through; a missing
// Content-Type counts as JSON.
std::optional<Encoding> requestEncoding(http::Context& c) {
    const std::string_view type = c.header("Content-Type");
    if (type.find(kProtobufType) != std::string_view::npos) return Encoding::kProtobuf;
    if (type.empty() || type.find(kJsonType) != std::string_view::npos) return Encoding::kJson;
    c.json(415, json::object({{"error",
                               "Unsupported media type. Use application/json or "
                               "application/x-protobuf"}}));
    return std::nullopt;
}

// On success bytes views either the request's own body or storage, so both must outlive it and
// stay unmodified while it is in use.
json::DecodeError protobufBody(http::Context& c, std::string& storage, std::string_view& bytes) {
    const std::string_view encoding = c.header("Content-Encoding");
    if (encoding.empty()) {
        bytes = c.body();
        return std::nullopt;
    }
    // Decompression works in place on this copy and is given the request's own body limit.
    storage = c.body();
    if (auto error = http::decompressBody(encoding, storage, c.bodyLimit_)) return error;
    bytes = storage;
    return std::nullopt;
}

std::string expansionError() {
    // The shift turns bytes into whole MiB, rounding down: 3145728 >> 20 is 3.
    return "the request would copy more than " + std::to_string(kMaxCopiedBytes >> 20) +
           " MiB of repeated texts into its rows";
}

void answerUndecodable(http::Context& c, Encoding encoding, const std::string& error) {
    base::log::printf("OTLP parse error: %s", error.c_str());
    const std::string message = "Failed to parse OTLP request: " + error;
    if (encoding == Encoding::kProtobuf) {
        answerProtobuf(c, 400, encodeStatus(kStatusInvalidArgument, message));
    } else {
        c.json(400, json::object({{"error", message}}));
    }
}

// The status is 200 even when rows were rejected; the body alone tells of it. rejectedKey matters
// for JSON only.
void answerExport(http::Context& c, Encoding encoding, std::string_view rejectedKey,
                  int64_t rejected, const std::string& errorMessage) {
    if (encoding == Encoding::kProtobuf) {
        answerProtobuf(c, 200, encodeExportResponse(rejected, errorMessage));
        return;
    }
    // The empty object means full success. A message with no rejections is still reported, with a
    // count of 0.
    if (rejected == 0 && errorMessage.empty()) {
        c.json(200, json::Value(json::Object{}));
        return;
    }
    json::Object partial{{std::string(rejectedKey), json::Value(rejected)}};
    if (!errorMessage.empty()) partial.emplace("errorMessage", errorMessage);
    c.json(200, json::object({{"partialSuccess", json::Value(std::move(partial))}}));
}

void answerUnavailable(http::Context& c, Encoding encoding) {
    if (encoding == Encoding::kJson) {
        telemetry::answerDatabaseUnavailable(c);
        return;
    }
    // The protobuf answer is built here, so the retry header must be set here too; answerProtobuf
    // adds only the content type.
    c.setHeader("Retry-After", telemetry::kRetryAfterSeconds);
    answerProtobuf(c, 503, encodeStatus(kStatusUnavailable, telemetry::kDatabaseUnavailable));
}

}  // namespace otel
