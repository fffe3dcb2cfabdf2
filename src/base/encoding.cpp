// Lower-case hexadecimal, padded base64 and unpadded base64url. Decoding follows the lenient rules
// of the common unpadded decoders: line breaks are skipped and unused trailing bits may be
// non-zero, but '=' and any byte outside the alphabet are refused with the offset of the culprit.
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

// Converts bytes to hexadecimal and base64 text, and base64url text back to bytes. Both base64
// encoders share encodeBase64 and differ only in alphabet and padding. The decoder looks symbols
// up in a table built at compile time from the URL alphabet alone, so '+' and '/' are refused
// there. Encoding cannot reject input; decoding reports the first offending offset through fail.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the symbol values 0 to 63, so it cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64Url[i])] = i;
    return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = makeDecodeTable();

// Lets callers report and return in one statement; a null `error` just drops the text.
std::nullopt_t fail(std::string* error, size_t offset) {
    if (error != nullptr) *error = "illegal base64 data at input byte " + std::to_string(offset);
    return std::nullopt;
}

std::string encodeBase64(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 8 characters, which is exact with padding and
    // slightly generous without.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        out.push_back(alphabet[v >> 18 & 0x3f]);
        out.push_back(alphabet[v >> 12 & 0x3f]);
        out.push_back(alphabet[v >> 6 & 0x3f]);
        out.push_back(alphabet[v & 0x3f]);
    }
    // One leftover byte gives two symbols and "==", two give three symbols and "="; the missing
    // low bits are zero.
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        out.push_back(alphabet[v >> 18 & 0x3f]);
        out.push_back(alphabet[v >> 12 & 0x3f]);
        if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3f]);
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

}  // namespace

std::string hexLower(std::string_view bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        out[2 * i] = kHexDigits[b >> 4];
        out[2 * i + 1] = kHexDigits[b & 0x0f];
    }
    return out;
}

std::string base64Encode(std::string_view bytes) { return encodeBase64(bytes, kBase64, true); }

std::string base64urlEncode(std::string_view bytes) {
    return encodeBase64(bytes, kBase64Url, false);
}

std::optional<std::string> base64urlDecode(std::string_view text, std::string* error) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    size_t pos = 0;
    while (true) {
        // Gather one quantum of up to four symbols; line breaks inside it do not count.
        uint8_t symbols[4] = {0, 0, 0, 0};
        int count = 0;
        while (count < 4) {
            if (pos == text.size()) break;
            // Unsigned, because a byte above 0x7f held in a signed char would index before the
            // table.
            const auto c = static_cast<uint8_t>(text[pos++]);
            const uint8_t v = kDecodeTable[c];
            if (v != kInvalid) {
                symbols[count++] = v;
            } else if (c != '\n' && c != '\r') {
                // `pos` has already moved past the byte, hence the minus one.
                return fail(error, pos - 1);
            }
        }
        if (count == 0) break;
        // A single symbol carries only six bits, not a whole byte.
        if (count == 1) return fail(error, pos - 1);

        // Each symbol adds six bits, first symbol highest. "QUI" has values 16, 20 and 8, giving
        // 0x414200, of which the top two bytes are "AB"; "QUJ" differs only in the unused low bits
        // and decodes to the same text.
        const uint32_t v = static_cast<uint32_t>(symbols[0]) << 18 |
                           static_cast<uint32_t>(symbols[1]) << 12 |
                           static_cast<uint32_t>(symbols[2]) << 6 | symbols[3];
        out.push_back(static_cast<char>(v >> 16));
        if (count >= 3) out.push_back(static_cast<char>(v >> 8));
        if (count == 4) out.push_back(static_cast<char>(v));
        // A short quantum means the text is used up.
        if (count < 4) break;
    }
    return out;
}

}  // namespace base
