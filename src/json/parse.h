// Any JSON text to an in-memory value, for callers that read JSON without a fixed record
// (such as the header and payload of a token). Kept free of the parser's headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// The value of a whole JSON text of any type. Integer literals within the int64 range become
// int64_t, every other number a double; a repeated object key keeps its last value. Texts are
// read as json::decode reads them (invalid UTF-8 repaired, trailing data refused). On
// failure returns nothing and, when error is given, stores the reason there.
std::optional<Value> parse(std::string_view text, std::string* error = nullptr);

}  // namespace json
