// E-mail check: the pattern ^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$ matched over the
// whole text, written as a small scanner.
#include "security/email.h"

#include <algorithm>

#include "base/unicode.h"

namespace security {

namespace {

bool isAsciiLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isAsciiDigit(char ch) { return ch >= '0' && ch <= '9'; }

bool isLocalChar(char ch) {
    return isAsciiLetter(ch) || isAsciiDigit(ch) || ch == '.' || ch == '_' || ch == '%' ||
           ch == '+' || ch == '-';
}

bool isDomainChar(char ch) {
    return isAsciiLetter(ch) || isAsciiDigit(ch) || ch == '.' || ch == '-';
}

// Neither character class contains '@', so the address has exactly one. The last label
// consists of letters only, so it can only start after the domain's last '.'; everything
// before that '.' must be a non-empty run of domain characters.
bool looksLikeAddress(std::string_view s) {
    size_t at = s.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view local = s.substr(0, at);
    std::string_view domain = s.substr(at + 1);
    if (!std::all_of(local.begin(), local.end(), isLocalChar)) return false;
    if (!std::all_of(domain.begin(), domain.end(), isDomainChar)) return false;
    size_t dot = domain.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view tld = domain.substr(dot + 1);
    return tld.size() >= 2 && std::all_of(tld.begin(), tld.end(), isAsciiLetter);
}

}  // namespace

std::optional<std::string> SanitizeEmail(std::string_view text, std::string* error) {
    std::string lowered = base::toLowerUnicode(text);
    std::string normalised(base::trimUnicodeSpace(lowered));
    if (!looksLikeAddress(normalised)) {
        if (error) *error = "email inválido";
        return std::nullopt;
    }
    return normalised;
}

}  // namespace security
