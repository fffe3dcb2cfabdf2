// Byte-to-text encodings: lower-case hexadecimal, base64 with padding and base64url without.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string hexLower(std::string_view bytes);

// RFC 4648 standard alphabet ('+' and '/'), padded with '=' to a multiple of four.
std::string base64Encode(std::string_view bytes);

// RFC 4648 URL-safe alphabet, no trailing '='.
std::string base64urlEncode(std::string_view bytes);

// Strict decoding of unpadded base64url. On failure returns nothing and sets `error` to a
// description such as "illegal base64 data at input byte 4".
std::optional<std::string> base64urlDecode(std::string_view text, std::string* error = nullptr);

}  // namespace base
