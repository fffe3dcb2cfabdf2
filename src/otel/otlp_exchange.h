// The OTLP/HTTP exchange around the receivers: which encoding a request uses, reading its
// body in that encoding, and the answers in the same encoding (OTLP/HTTP answers protobuf
// requests in protobuf, with google.rpc.Status for errors, and JSON requests in JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "http/context.h"
#include "json/value.h"
#include "otel/otlp_expansion.h"
#include "otel/otlp_proto.h"

namespace otel {

enum class Encoding { kJson, kProtobuf };

// Protobuf when Content-Type names application/x-protobuf; JSON when it names
// application/json or is absent (such a body then fails to decode with "Unprocessable
// Entity"). Both are case-sensitive substring tests, as exporters write these types. Any other
// type answers 415 naming both, and gives nothing.
std::optional<Encoding> requestEncoding(http::Context& c);

// The body after Content-Encoding is undone (never beyond the body limit), or the error text.
// `bytes` views the request's body, or `storage` when the body had to be decompressed.
json::DecodeError protobufBody(http::Context& c, std::string& storage, std::string_view& bytes);

std::string expansionError();

// 400 "Failed to parse OTLP request: <error>" in the request's encoding, after the log line.
void answerUndecodable(http::Context& c, Encoding encoding, const std::string& error);

// Decodes the body into `out` in its encoding; on failure, or when converting it would copy
// more than kMaxCopiedBytes, answers 400 and gives false.
template <class Request>
bool decodeRequest(http::Context& c, Encoding encoding, Request& out) {
    json::DecodeError error;
    if (encoding == Encoding::kJson) {
        error = c.decodeBody(out);
    } else {
        std::string storage;
        std::string_view bytes;
        error = protobufBody(c, storage, bytes);
        if (!error) error = decodeProto(bytes, out);
    }
    if (!error && copiedBytes(out) > kMaxCopiedBytes) error = expansionError();
    if (!error) return true;
    answerUndecodable(c, encoding, *error);
    return false;
}

// 200 with the Export*ServiceResponse: protobuf, or for JSON {} on full success and otherwise
// {"partialSuccess": {<rejectedKey>: N, "errorMessage": "..."}}.
void answerExport(http::Context& c, Encoding encoding, std::string_view rejectedKey,
                  int64_t rejected, const std::string& errorMessage);

// 503 with Retry-After, so that exporters keep the batch and send it again.
void answerUnavailable(http::Context& c, Encoding encoding);

}  // namespace otel
