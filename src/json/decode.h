// Strict JSON decoding of described records, declared here without the parser's headers.
// The definition lives in reader.h; each module instantiates the records it decodes in one
// translation unit:   template json::DecodeError json::decode(std::string_view, MetricBatch&);
//
// Rules: an object key matches a field's key exactly or, failing that, without regard to
// ASCII letter case; unknown keys are ignored; null or an absent key leaves the field at its
// zero value; a key given twice: the later value wins; malformed JSON, data after the
// top-level value, or a value of the wrong JSON type anywhere fails the whole body; a body
// that is just null gives an empty record; invalid UTF-8 bytes in texts become U+FFFD;
// instants are RFC 3339 texts; integers must be JSON numbers without fraction or exponent
// and within range.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace json {

// An empty optional means success; otherwise the error text.
using DecodeError = std::optional<std::string>;

template <class T>
DecodeError decode(std::string_view text, T& out);

}  // namespace json
