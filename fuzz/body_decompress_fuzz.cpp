// Any bytes as a request body under any Content-Encoding list, undone by http::decompressBody
// within a body limit. Input: two bytes choosing the limit, the Content-Encoding text up to
// '\n', then the body.
//
// Properties: what decodes is never longer than the limit; with one encoding, a limit of
// exactly the decoded size still decodes to the same bytes and one byte less refuses it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "http/context.h"

namespace {

// Up to 4 MiB, in steps of 64 bytes: small limits put the bound in the middle of a stream.
size_t limitFrom(std::string_view& rest) {
    size_t steps = fuzz::takeByte(rest);
    steps = steps << 8 | fuzz::takeByte(rest);
    return 1 + steps * 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = fuzz::inputBytes(data, size);
    const size_t limit = limitFrom(rest);
    const std::string_view encoding = fuzz::takeLine(rest);

    std::string body(rest);
    if (http::decompressBody(encoding, body, limit)) return 0;
    // Only "identity" (or nothing) leaves the bytes as they were; no codec's output equals its
    // input. The limit bounds what decompression produces, not the body as received.
    const bool identity = body == rest;
    fuzz::require(identity || body.size() <= limit, "decoded body within the limit");
    if (encoding.find(',') != std::string_view::npos || identity) return 0;

    std::string exact(rest);
    fuzz::require(!http::decompressBody(encoding, exact, body.size()) && exact == body,
                  "a limit of the decoded size decodes the same bytes");
    if (body.empty()) return 0;
    std::string shorter(rest);
    fuzz::require(http::decompressBody(encoding, shorter, body.size() - 1).has_value(),
                  "a limit one byte below the decoded size refuses the body");
    return 0;
}
