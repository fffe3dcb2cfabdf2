// Any bytes as an OTLP JSON ExportTraceServiceRequest; what decodes, and the receivers would
// accept, is converted to records and written out.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "json/decode.h"
#include "otel/otlp_convert.h"
#include "otel/otlp_expansion.h"
#include "otel/otlp_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    otel::ExportTraceServiceRequest request;
    // An error text: refused, nothing to convert.
    if (json::decode(fuzz::inputBytes(data, size), request)) return 0;
    // The receivers refuse what would copy too much before converting it.
    if (otel::copiedBytes(request) > otel::kMaxCopiedBytes) return 0;
    fuzz::writeRecords(otel::convertOTLPToInternal(request));
    return 0;
}
