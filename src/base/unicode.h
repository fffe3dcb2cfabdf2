// Unicode helpers over UTF-8 texts (ICU): simple lower-case mapping, white-space trimming
// and repair of invalid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Every code point mapped by the Unicode simple lower-case mapping (not an ASCII
// shortcut); an invalid byte becomes U+FFFD.
std::string toLowerUnicode(std::string_view text);

// Leading and trailing Unicode white space removed.
std::string_view trimUnicodeSpace(std::string_view text);

bool isValidUTF8(std::string_view text);
// Each invalid byte replaced by U+FFFD.
std::string repairUTF8(std::string_view text);
// The same in place; a valid text is left as it is.
void makeValidUTF8(std::string& text);

}  // namespace base
