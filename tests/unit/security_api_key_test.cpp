// API key text form, display prefix and hash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "security/api_key.h"

namespace {

// Draws twenty keys and checks their shape, that the stored hash equals HashAPIKey of the full
// key, and that none repeats; the second test pins HashAPIKey to known SHA-256 digests and to case
// sensitivity.
TEST(APIKey, GeneratedKeysHaveTheirFormPrefixAndHash) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto k = security::GenerateAPIKey();
        EXPECT_THAT(k.key, ::testing::MatchesRegex("kelvra_[0-9a-f]{64}"));
        EXPECT_EQ(k.key.size(), 71u);
        // The 71 characters are 7 of fixed text plus 64 hex digits, so the 15-character prefix
        // shows just the first 8 digits.
        EXPECT_EQ(k.prefix, k.key.substr(0, 15));
        EXPECT_EQ(k.hash, security::HashAPIKey(k.key));
        EXPECT_TRUE(seen.insert(k.key).second) << "repeated key " << k.key;
    }
}

TEST(APIKey, HashIsLowerHexSHA256OfTheWholeText) {
    EXPECT_EQ(security::HashAPIKey(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(security::HashAPIKey("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // No case folding: keys differing in one letter's case are different keys.
    std::string key = "kelvra_" + std::string(63, '0') + "a";
    std::string upper = "kelvra_" + std::string(63, '0') + "A";
    EXPECT_NE(security::HashAPIKey(key), security::HashAPIKey(upper));
}

}  // namespace
