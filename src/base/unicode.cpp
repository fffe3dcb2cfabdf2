// UTF-8 text helpers on top of ICU's character properties. Decoding is done here rather than
// with ICU's macros because a broken sequence must count as one bad byte at a time: every byte
// that does not begin a valid sequence becomes its own U+FFFD, as the JSON and text handling
// elsewhere in the system expects.
#include "base/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t codePoint;
    size_t length;  // 1 with kReplacement for an invalid byte
};

// One code point at the front of a non-empty text; shortest form only, no surrogates, nothing
// above U+10FFFF.
Decoded decodeOne(std::string_view s) {
    const auto b0 = static_cast<uint8_t>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    auto cont = [&](size_t i, uint8_t lo, uint8_t hi) {
        if (i >= s.size()) return false;
        const auto b = static_cast<uint8_t>(s[i]);
        return b >= lo && b <= hi;
    };
    auto bits = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(s[i]) & 0x3f); };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (cont(1, 0x80, 0xBF)) return {static_cast<char32_t>(b0 & 0x1f) << 6 | bits(1), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
            return {static_cast<char32_t>(b0 & 0x0f) << 12 | bits(1) << 6 | bits(2), 3};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
        const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
            return {static_cast<char32_t>(b0 & 0x07) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3),
                    4};
        }
    }
    return {kReplacement, 1};
}

// The code point that ends at the back of a non-empty text, or an invalid last byte.
Decoded decodeLast(std::string_view s) {
    const size_t maxBack = s.size() < 4 ? s.size() : 4;
    for (size_t len = 2; len <= maxBack; ++len) {
        const Decoded d = decodeOne(s.substr(s.size() - len));
        if (d.length == len) return d;
    }
    const Decoded d = decodeOne(s.substr(s.size() - 1));
    return d.length == 1 ? d : Decoded{kReplacement, 1};
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

// Length of the all-ASCII prefix, eight bytes at a time.
size_t asciiPrefix(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
    return i;
}

// Length of the valid UTF-8 prefix.
size_t validPrefix(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        i += asciiPrefix(s.substr(i));
        if (i == s.size()) break;
        const Decoded d = decodeOne(s.substr(i));
        if (d.codePoint == kReplacement && d.length == 1) break;
        i += d.length;
    }
    return i;
}

bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

}  // namespace

std::string toLowerUnicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decodeOne(text.substr(i));
        i += d.length;
        if (d.codePoint < 0x80) {
            const char c = static_cast<char>(d.codePoint);
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
        } else {
            appendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.codePoint))));
        }
    }
    return out;
}

std::string_view trimUnicodeSpace(std::string_view text) {
    while (!text.empty()) {
        const Decoded d = decodeOne(text);
        if (!isSpace(d.codePoint)) break;
        text.remove_prefix(d.length);
    }
    while (!text.empty()) {
        const Decoded d = decodeLast(text);
        if (!isSpace(d.codePoint)) break;
        text.remove_suffix(d.length);
    }
    return text;
}

bool isValidUTF8(std::string_view text) { return validPrefix(text) == text.size(); }

void makeValidUTF8(std::string& text) {
    if (!isValidUTF8(text)) text = repairUTF8(text);
}

std::string repairUTF8(std::string_view text) {
    size_t i = validPrefix(text);
    if (i == text.size()) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text.substr(0, i));
    while (i < text.size()) {
        const size_t good = validPrefix(text.substr(i));
        out.append(text.substr(i, good));
        i += good;
        if (i == text.size()) break;
        appendUTF8(out, kReplacement);  // the byte at i begins no valid sequence
        ++i;
    }
    return out;
}

}  // namespace base
