// API keys: "kelvra_" followed by 64 lower-case hexadecimal digits of secure randomness,
// stored only as their SHA-256 (lower-case hexadecimal) and a 15-character display prefix.
#pragma once

#include <string>
#include <string_view>

namespace security {

inline constexpr std::string_view kAPIKeyPrefix = "kelvra_";
inline constexpr size_t kAPIKeyLength = 71;
inline constexpr size_t kAPIKeyDisplayPrefixLength = 15;

struct GeneratedAPIKey {
    std::string key;     // shown to its owner once
    std::string hash;    // HashAPIKey(key)
    std::string prefix;  // first 15 characters of key
};

// Throws base::RandomSourceError ("failed to generate random bytes") when the secure random
// source fails.
GeneratedAPIKey GenerateAPIKey();

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits; no condition on the input.
std::string HashAPIKey(std::string_view text);

}  // namespace security
