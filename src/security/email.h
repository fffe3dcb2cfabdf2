// E-mail address normalisation and validation for the account endpoints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace security {

// Lower-cases (Unicode simple mapping), trims Unicode white space, then requires the whole
// result to look like local@domain.tld with ASCII characters only. Returns the normalised
// address, or nothing with `error` set to "email inválido".
std::optional<std::string> SanitizeEmail(std::string_view text, std::string* error = nullptr);

}  // namespace security
