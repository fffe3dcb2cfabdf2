// The JSON decoder of the OTLP export request, instantiated once, with the one member type of
// its own: an integer attribute value given as a string or as a plain JSON number.
#include <charconv>
#include <cstdint>
#include <limits>

#include "json/reader.h"
#include "otel/otlp_request.h"

namespace otel {

// Found by argument-dependent lookup from the generic reader's member walk, so it takes the
// place of the generic rules for this type only. A number must be a whole number within the
// 64-bit range written without fraction or exponent, as for any integer member.
bool decodeMember(simdjson::dom::element e, IntegerText& out, json::detail::DecodeFailure& fail) {
    using simdjson::dom::element_type;
    constexpr std::string_view kWant = "string or integer";
    switch (e.type()) {
        case element_type::STRING:
            out.text.assign(e.get_string().value_unsafe());
            return true;
        case element_type::NULL_VALUE:
            return true;
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE: {
            int64_t v = 0;
            if (!json::detail::decodeInteger(e, v, std::numeric_limits<int64_t>::min(),
                                             std::numeric_limits<int64_t>::max(), kWant, fail)) {
                return false;
            }
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.text.assign(buf, r.ptr);
            return true;
        }
        default:
            return fail.wrongType(e.type(), kWant);
    }
}

}  // namespace otel

template json::DecodeError json::decode<otel::ExportTraceServiceRequest>(
    std::string_view, otel::ExportTraceServiceRequest&);
