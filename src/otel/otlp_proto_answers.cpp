// The protobuf answers: Export*ServiceResponse and google.rpc.Status. Fields at their zero
// value are left out, as protobuf writes them.
#include <protozero/pbf_writer.hpp>

#include "otel/otlp_proto.h"

namespace otel {

std::string encodeExportResponse(int64_t rejected, std::string_view errorMessage) {
    std::string out;
    if (rejected == 0 && errorMessage.empty()) return out;
    protozero::pbf_writer response{out};
    protozero::pbf_writer partialSuccess{response, 1};
    if (rejected != 0) partialSuccess.add_int64(1, rejected);
    if (!errorMessage.empty()) partialSuccess.add_string(2, errorMessage);
    partialSuccess.commit();
    return out;
}

std::string encodeStatus(int32_t code, std::string_view message) {
    std::string out;
    protozero::pbf_writer status{out};
    if (code != 0) status.add_int32(1, code);
    if (!message.empty()) status.add_string(2, message);
    return out;
}

}  // namespace otel
