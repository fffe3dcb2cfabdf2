// Secure random bytes from OpenSSL's generator (seeded by the operating system) and version 4
// UUIDs built from them.
#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/encoding.h"

namespace base {

std::string randomBytes(size_t count) {
    std::string out(count, '\0');
    size_t done = 0;
    while (done < count) {
        // RAND_bytes takes its length as an int, so a larger count is filled in several calls; a
        // count of zero skips the loop and gives an empty string.
        const int chunk = static_cast<int>(std::min<size_t>(count - done, INT_MAX));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
            throw RandomSourceError("failed to generate random bytes");
        }
        done += static_cast<size_t>(chunk);
    }
    return out;
}

std::string newUUID() {
    std::string bytes = randomBytes(16);
    // The high half of byte 6 becomes the version, 4: 0xab turns into 0x4b.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    // The top two bits of byte 8 become the variant, 10: 0xff turns into 0xbf.
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    const std::string hex = hexLower(bytes);
    std::string out;
    out.reserve(36);
    // 8 + 4 + 4 + 4 + 12 digits and four hyphens make 36.
    out.append(hex, 0, 8).push_back('-');
    out.append(hex, 8, 4).push_back('-');
    out.append(hex, 12, 4).push_back('-');
    out.append(hex, 16, 4).push_back('-');
    out.append(hex, 20, 12);
    return out;
}

}  // namespace base
