// API key generation and hashing.
#include "security/api_key.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/encoding.h"
#include "base/random.h"

namespace security {

GeneratedAPIKey GenerateAPIKey() {
    GeneratedAPIKey k;
    k.key = std::string(kAPIKeyPrefix) + base::hexLower(base::randomBytes(32));
    k.hash = HashAPIKey(k.key);
    k.prefix = k.key.substr(0, kAPIKeyDisplayPrefixLength);
    return k;
}

std::string HashAPIKey(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        // Only an OpenSSL set-up without SHA-256 can get here.
        throw std::runtime_error("SHA-256 unavailable");
    }
    return base::hexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace security
