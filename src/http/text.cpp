// Small text helpers of the HTTP layer.
#include "http/text.h"

namespace http {

namespace {

// Helpers that clean up request text: hex digits feed percentDecode, which passes malformed
// escapes through unchanged, and normalizePath folds case and trailing slashes.
int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

std::string asciiLowerCopy(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = asciiLower(ch);
    return out;
}

// The result is a view into the argument's storage and must not outlive it; text made only of
// blanks gives an empty view.
std::string_view trimBlanks(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(begin, end - begin);
}

std::string percentDecode(std::string_view text, bool plusAsBlank) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        // Both digits must lie inside the text: "%41" becomes "A", while "%4" stays. A decoded
        // byte skips the '+' rule below, so "%2B" yields a real '+'.
        if (ch == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plusAsBlank && ch == '+') ? ' ' : ch;
    }
    return out;
}

// "/Users//" becomes "/users", while "/" keeps its only slash and an empty path stays empty.
void normalizePath(std::string& out, std::string_view path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    out.assign(path.data(), end);
    for (char& ch : out) ch = asciiLower(ch);
}

}  // namespace http
