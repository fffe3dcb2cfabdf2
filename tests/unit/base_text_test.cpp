// Hex and base64url, random bytes and UUIDs, Unicode lower-casing, trimming and repair.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "base/encoding.h"
#include "base/random.h"
#include "base/unicode.h"

namespace {

using namespace std::string_literals;

TEST(Encoding, HexAndBase64urlKnownVectors) {
    EXPECT_EQ(base::hexLower(""), "");
    // The s suffix keeps the length of the literal; taken as a C string it would end at its
    // leading zero byte.
    EXPECT_EQ(base::hexLower("\x00\x0f\xa5\xff"s), "000fa5ff");

    struct Case {
        std::string bytes;
        const char* text;
    };
    // The lengths 1 to 6 cover each remainder modulo 3 without padding. The bytes fb ff split into
    // the six-bit values 62, 63 and 60, which give "-_8" and so exercise both characters that
    // differ from plain base64.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},
        {"\x00\x00\x00"s, "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::base64urlEncode(c.bytes), c.text);
        EXPECT_EQ(base::base64urlDecode(c.text), c.bytes) << c.text;
    }

    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Steps of 37 take suffixes of 256, 219, 182 bytes and so on down to 34, which leave
    // remainders 1, 0 and 2 modulo 3, so every tail length is round-tripped with high byte values.
    for (size_t n = 0; n <= all.size(); n += 37) {
        const std::string part = all.substr(n);
        EXPECT_EQ(base::base64urlDecode(base::base64urlEncode(part)), part);
    }
}

TEST(Encoding, Base64urlDecodeLeniencies) {
    // Line breaks are skipped and unused low bits need not be zero.
    EXPECT_EQ(base::base64urlDecode("Zm9v\r\nYmFy\n"), "foobar");
    EXPECT_EQ(base::base64urlDecode("Z\ng"), "f");
    // "Z" is 25 and "h" is 33, or 011001 100001: the first eight bits are 0x66, "f", and the
    // remaining 0001 is dropped. The canonical "Zg" leaves 0000 there.
    EXPECT_EQ(base::base64urlDecode("Zh"), "f");
    EXPECT_EQ(base::base64urlDecode("Zm9"), "fo");
    EXPECT_EQ(base::base64urlDecode("Zm-"), "fo");
}

TEST(Encoding, Base64urlDecodeErrorsNameTheOffendingByte) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Offsets count raw input bytes, line breaks included. A character outside the alphabet is
    // reported at its own index, padding too. A lone character left over at the end holds six
    // bits, too few for a byte, and is reported at the last input byte: 4 for "Zm9vY", but 5 once
    // a newline follows.
    const Case cases[] = {
        {"Z", "illegal base64 data at input byte 0"},
        {"Zm9vY", "illegal base64 data at input byte 4"},
        {"Zm9vY\n", "illegal base64 data at input byte 5"},
        {"Zg==", "illegal base64 data at input byte 2"},
        {"Zm9v=", "illegal base64 data at input byte 4"},
        {"Zm+v", "illegal base64 data at input byte 2"},
        {"Zm/v", "illegal base64 data at input byte 2"},
        {"Zm9v Ym", "illegal base64 data at input byte 4"},
        {"\xc3\xa9", "illegal base64 data at input byte 0"},
        {"Zm9vYmFy!", "illegal base64 data at input byte 8"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(base::base64urlDecode(c.text, &error).has_value()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    EXPECT_FALSE(base::base64urlDecode("Z").has_value());  // no error sink needed
}

TEST(Random, BytesAndVersion4UUIDs) {
    EXPECT_EQ(base::randomBytes(0), "");
    const std::string a = base::randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, base::randomBytes(32));

    // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, the
    // digits whose top two bits are the variant 10.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = base::newUUID();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    // The set merges duplicates, so a size of 200 means that no two UUIDs were equal.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Unicode, LowerCaseUsesSimpleMappingAndReplacesBadBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Output length can differ from input length both ways: the Kelvin sign shrinks from three
    // bytes to one, while a bad byte grows from one to the three of U+FFFD. A truncated sequence
    // yields one U+FFFD for each of its bytes, not one for the whole.
    const Case cases[] = {
        {"", ""},
        {"ABC-xyz_09", "abc-xyz_09"},
        {"\u00c0B", "\u00e0b"},
        {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},  // no final-sigma context rule
        {"\u0130", "i"},                               // simple mapping drops the dot
        {"\u212a", "k"},                               // Kelvin sign
        {"\u01c4", "\u01c6"},
        {"\U00010400", "\U00010428"},  // Deseret, four bytes each
        {"\u00df", "\u00df"},
        {"4BF92F3577B34DA6A3CE929D0E0E4736", "4bf92f3577b34da6a3ce929d0e0e4736"},
        {"AB\xff!Z", "ab\ufffd!z"},
        {"\xe2\x82", "\ufffd\ufffd"},
        {"\xc0\x80", "\ufffd\ufffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::toLowerUnicode(c.in), c.out) << c.in;
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    // White space is judged by whole code points: U+00A0 is the pair c2 a0, so a lone a0 stays.
    // Invalid bytes are kept as they are, unlike in toLowerUnicode, and they end the trimming: in
    // "x \\xc2" the space before the stray byte survives.
    const Case cases[] = {
        {"", ""},
        {"x", "x"},
        {"\u00a0 x \u2003", "x"},
        {"\t\n\v\f\r x y\u0085", "x y"},
        {"\u3000\u2028\u2029\u202f\u205f\u1680", ""},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
        {" \xff ", "\xff"},
        {"\xa0x", "\xa0x"},  // a bare continuation byte is not NBSP
        {"x \xc2", "x \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::trimUnicodeSpace(c.in), c.out) << c.in;

    const std::string text = "  abc  ";
    const std::string_view trimmed = base::trimUnicodeSpace(text);
    // The result is a view into the argument, here starting after two spaces, so the argument must
    // outlive it.
    EXPECT_EQ(trimmed.data(), text.data() + 2);
}

TEST(Unicode, ValidationAndRepairReplaceEachBadByte) {
    const std::string r = "\ufffd";
    struct Case {
        std::string in;
        std::string repaired;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii text longer than a word", "plain ascii text longer than a word"},
        {"h\u00e9llo \u20ac \U0001f600 \U0010ffff", "h\u00e9llo \u20ac \U0001f600 \U0010ffff"},
        {"\x00"s, "\x00"s},
        {"0123456789abc\xffxyz", "0123456789abc" + r + "xyz"},
        {"\x80", r},
        {"\xe2\x82", r + r},  // truncated sequence
        {"\xe2\x82z", r + r + "z"},
        {"\xc0\x80", r + r},                  // overlong
        {"\xe0\x9f\xbf", r + r + r},          // overlong
        {"\xed\xa0\x80", r + r + r},          // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xf5\x80\x80\x80", r + r + r + r},
        {"\xf0\x9f\x98x", r + r + r + "x"},
        {"\xc3\xa9\xc3", "\u00e9" + r},
        {"a\xff\xfe-\u00e9", "a" + r + r + "-\u00e9"},
    };
    for (const auto& c : cases) {
        // Repair changes nothing in valid text, so an input equal to its repaired form doubles as
        // the expected verdict on validity.
        EXPECT_EQ(base::isValidUTF8(c.in), c.in == c.repaired) << c.in;
        EXPECT_EQ(base::repairUTF8(c.in), c.repaired) << c.in;
        EXPECT_TRUE(base::isValidUTF8(base::repairUTF8(c.in)));
    }
}

}  // namespace
