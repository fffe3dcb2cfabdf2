// Small text helpers of the HTTP layer: ASCII case folding, percent-decoding and the path
// normalisation that routing matches on.
#pragma once

#include <string>
#include <string_view>

namespace http {

inline char asciiLower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; }

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

inline bool istartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string asciiLowerCopy(std::string_view text);

// Blanks and tabs removed at both ends.
std::string_view trimBlanks(std::string_view text);

// %XX sequences decoded (a '%' not followed by two hex digits stays as it is); with
// `plusAsBlank` a '+' reads as ' ', as in query strings and form bodies.
std::string percentDecode(std::string_view text, bool plusAsBlank);

// Calls fn(key, value) for each non-empty "key=value" pair of a query string or form body,
// undecoded, in order; fn returns false to stop.
template <class Fn>
void forEachPair(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (!fn(pair.substr(0, eq), value)) return;
    }
}

// Lower-cased ASCII letters, trailing '/' removed while longer than one character.
void normalizePath(std::string& out, std::string_view path);

}  // namespace http
