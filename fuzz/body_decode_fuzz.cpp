// Any bytes as the body of a request to one of the routes that decode a typed body: the
// agents' ingestion batches, agent registration and new alerts. Context::decodeBody picks the
// decoder from the Content-Type (JSON, urlencoded or multipart form, XML) after undoing the
// Content-Encoding, exactly as the handlers call it. Input: a byte choosing the record, the
// Content-Type up to '\n', the Content-Encoding up to '\n', then the body.
//
// Property: a record that decodes is written as JSON that decodes again to a record written
// the same way, whichever decoder read it first (apart from what fuzz::comparableJSON allows
// for).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "http/context.h"
#include "json/writer.h"
#include "server/fleet.h"
#include "server/ingest_batches.h"

namespace {

// A bound well below the server's 50 MiB keeps runs fast; the bound itself has a target of
// its own (body_decompress).
constexpr size_t kBodyLimit = 1 << 20;

template <class Record>
void decodeAndRewrite(http::Context& c) {
    Record record;
    if (c.decodeBody(record)) return;
    std::string written;
    json::appendRecord(written, record);

    Record again;
    auto error = json::decode(written, again);
    fuzz::require(!error, "the written record decodes", error.value_or(""), written);
    std::string rewritten;
    json::appendRecord(rewritten, again);
    fuzz::require(fuzz::comparableJSON(rewritten) == fuzz::comparableJSON(written),
                  "the record is written the same after a round trip", rewritten, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = fuzz::inputBytes(data, size);
    const uint8_t record = fuzz::takeByte(rest);
    http::Context c;
    c.requestHeaders_.emplace_back("Content-Type", fuzz::takeLine(rest));
    c.requestHeaders_.emplace_back("Content-Encoding", fuzz::takeLine(rest));
    c.body_.assign(rest);
    c.bodyLimit_ = kBodyLimit;
    switch (record % 5) {
        case 0:
            decodeAndRewrite<server::MetricBatch>(c);
            break;
        case 1:
            decodeAndRewrite<server::LogBatch>(c);
            break;
        case 2:
            decodeAndRewrite<server::SpanBatch>(c);
            break;
        case 3:
            decodeAndRewrite<server::Agent>(c);
            break;
        default:
            decodeAndRewrite<server::Alert>(c);
            break;
    }
    return 0;
}
