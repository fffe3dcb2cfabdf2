// Error texts and the rarely taken paths of the protobuf field accessors.
#include "otel/otlp_proto_fields.h"

#include <protozero/varint.hpp>

namespace otel::proto {

void failWireType(const pbf_reader& r, const char* message, const char* want) {
    throw DecodeFailure{"proto: field " + std::to_string(r.tag()) + " of " + message +
                        " has wire type " + std::to_string(static_cast<int>(r.wire_type())) +
                        ", want " + want};
}

// `rest` begins at the length varint. Decoding moves `data` past it, so `end - data` is the number
// of bytes that follow the length.
void checkLongLength(std::string_view rest) {
    const char* data = rest.data();
    const char* end = data + rest.size();
    const uint64_t length = protozero::decode_varint(&data, end);
    // Compared in 64 bits: with three bytes left, a length of 2^32 + 3 is refused here, while cut
    // to 32 bits it would be 3 and seem to fit.
    if (length > static_cast<uint64_t>(end - data)) throw DecodeFailure{"proto: truncated message"};
}

// Types not matched below fall through to the exception's own `what()` text.
std::string errorText(const protozero::exception& e) {
    if (dynamic_cast<const protozero::end_of_buffer_exception*>(&e) != nullptr) {
        return "proto: truncated message";
    }
    if (dynamic_cast<const protozero::varint_too_long_exception*>(&e) != nullptr) {
        return "proto: varint longer than 10 bytes";
    }
    if (dynamic_cast<const protozero::unknown_pbf_wire_type_exception*>(&e) != nullptr) {
        return "proto: unsupported wire type";
    }
    if (dynamic_cast<const protozero::invalid_tag_exception*>(&e) != nullptr) {
        return "proto: invalid field number";
    }
    if (dynamic_cast<const protozero::invalid_length_exception*>(&e) != nullptr) {
        return "proto: packed field length is not a multiple of its element size";
    }
    return std::string("proto: ") + e.what();
}

void chargeRecords(size_t bytes) {
    if (!base::chargeRecords(bytes)) throw DecodeFailure{"proto: " + base::recordBudgetText()};
}

// Walks `message` with its own reader, so the caller's position stays put. Tags are matched
// whatever their wire type, and a malformed field throws here, before readItem has stored the item
// it is counting for.
size_t countField(std::string_view message, protozero::pbf_tag_type tag) {
    size_t count = 0;
    pbf_reader r{message};
    while (r.next()) {
        if (r.tag() == tag) ++count;
        skipField(r);
    }
    return count;
}

}  // namespace otel::proto
