// Any bytes as a protobuf ExportMetricsServiceRequest; what decodes, and the receivers would
// accept, is converted to records and written out.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "otel/otlp_expansion.h"
#include "otel/otlp_metrics.h"
#include "otel/otlp_metrics_convert.h"
#include "otel/otlp_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    otel::ExportMetricsServiceRequest request;
    // An error text: refused, nothing to convert.
    if (otel::decodeProto(fuzz::inputBytes(data, size), request)) return 0;
    // The receivers refuse what would copy too much before converting it.
    if (otel::copiedBytes(request) > otel::kMaxCopiedBytes) return 0;
    fuzz::writeRecords(otel::convertMetrics(request, fuzz::receivedAt()).rows);
    return 0;
}
