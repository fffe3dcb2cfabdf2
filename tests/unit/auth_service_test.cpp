// Access tokens: the exact bytes issued, and every refusal of the verification with its text
// and in its order.
#include "auth/auth_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "base/encoding.h"

namespace {

using ::testing::StartsWith;

// Tests issuing and verifying of access tokens with a given secret and clock. Tokens are either
// issued by the service or put together here from raw header and payload texts and signed through
// OpenSSL, so that the verification also meets headers, claims and signatures the service would
// not issue. The tables pass each token through refusal(), which turns the outcome into one
// string, and compare it with the expected text. Some tokens are faulty in two ways, and the text
// returned tells which check came first.
constexpr const char* kSecret = "test-secret";
constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z

// Each call builds a new service over the same secret; the helpers below sign with that secret
// too, so their tokens pass its signature check.
auth::AuthService service() { return auth::AuthService(auth::AuthConfig{kSecret}); }

base::Instant at(int64_t seconds, int32_t nanos = 0) {
    base::Instant t = base::Instant::fromUnixSeconds(seconds);
    return t.plusNanos(nanos);
}

// The buffer holds the longest digest OpenSSL offers; len then says how much was written: 32, 48
// or 64 bytes for SHA-256, SHA-384 and SHA-512. The result is base64url without padding, so 32
// bytes give 43 characters.
std::string sign(std::string_view alg, std::string_view signingInput, std::string_view secret) {
    const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), out,
         &len);
    return base::base64urlEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// A token over arbitrary header and payload texts, signed with HMAC as the header's "alg"
// would have it (SHA-256 for anything that is not HS384/HS512).
std::string token(std::string_view header, std::string_view payload, std::string_view alg = "HS256",
                  std::string_view secret = kSecret) {
    // The signature covers the encoded texts and the dot between them, not the decoded JSON, so a
    // change of spacing in the header or payload changes it as well.
    std::string input = base::base64urlEncode(header) + "." + base::base64urlEncode(payload);
    return input + "." + sign(alg, input, secret);
}

// Shorthand for payload tests: the header and the signature are in order, so the outcome depends
// on the claims.
std::string hs256(std::string_view payload) {
    return token(R"({"alg":"HS256","typ":"JWT"})", payload);
}

// Returns "accepted" or the error text, so success and failure can be compared as plain strings.
// The default clock is kNow, and the time claims in the tables are chosen around it.
std::string refusal(std::string_view t, const base::Instant& now = at(kNow)) {
    auto result = service().ValidateAccessTokenAt(t, now);
    return result ? std::string("accepted") : result.error();
}

// With the clock and the token identifier passed in, nothing random is left and the whole token
// can be compared. A different member order, spacing or escape in the JSON would change the
// payload and, through it, the signature.
TEST(TokenIssue, BytesAreFixedForGivenClockAndIdentifier) {
    // Checked against an independent HMAC-SHA256 and JSON encoder.
    auto t = service().GenerateTokenPairAt("7d1f3a52-0c1e-4b7a-9a43-3f2d3c4b5a69", "",
                                           "ana@example.com", "admin", at(kNow, 700'000'000),
                                           "00112233445566778899aabbccddeeff");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t,
              "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
              "eyJpc3MiOiJrZWx2cmEiLCJzdWIiOiI3ZDFmM2E1Mi0wYzFlLTRiN2EtOWE0My0zZjJkM2M0YjVhNjkiLCJl"
              "eHAiOjE3MDAwODY0MDAsImlhdCI6MTcwMDAwMDAwMCwidWlkIjoiN2QxZjNhNTItMGMxZS00YjdhLTlhNDMt"
              "M2YyZDNjNGI1YTY5Iiwib2lkIjoiIiwiZW1haWwiOiJhbmFAZXhhbXBsZS5jb20iLCJyb2xlIjoiYWRtaW4i"
              "LCJqdGkiOiIwMDExMjIzMzQ0NTU2Njc3ODg5OWFhYmJjY2RkZWVmZiJ9."
              "wE-L9OWV4I52NeGP9yh7cHfU6cIW380On7MNg0GnLTk");
}

TEST(TokenIssue, PayloadEscapesTextsAsTheJSONWriterDoes) {
    auto t = service().GenerateTokenPairAt("u<1>", "o&", "a\"b@c.de", "user", at(kNow), "id");
    ASSERT_TRUE(t);
    size_t dot = t->find('.');
    // The payload lies between the first and the last dot: it starts at dot + 1, and its length
    // leaves out both dots.
    auto payload = base::base64urlDecode(t->substr(dot + 1, t->rfind('.') - dot - 1));
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload,
              R"({"iss":"kelvra","sub":"u\u003c1\u003e","exp":1700086400,"iat":1700000000,)"
              R"("uid":"u\u003c1\u003e","oid":"o\u0026","email":"a\"b@c.de","role":"user",)"
              R"("jti":"id"})");
}

// Uses the forms that take the time and the identifier themselves, so it checks relations and
// shapes instead of exact values.
TEST(TokenIssue, IssuedTokenVerifiesWithItsClaims) {
    auto s = service();
    auto t = s.GenerateTokenPair("uid-1", "", "ana@example.com", "user");
    ASSERT_TRUE(t);
    auto claims = s.ValidateAccessToken(*t);
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->UserID, "uid-1");
    EXPECT_EQ(claims->Email, "ana@example.com");
    EXPECT_EQ(claims->Role, "user");
    EXPECT_EQ(claims->OrgID, "");
    EXPECT_EQ(claims->Issuer, "kelvra");
    EXPECT_EQ(claims->Subject, "uid-1");
    ASSERT_TRUE(claims->ExpiresAt && claims->IssuedAt);
    // The difference is a full day whatever the clock showed, since both claims come from the same
    // instant.
    EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 86400);
    EXPECT_FALSE(claims->NotBefore);
    // 32 lower-case hexadecimal digits, that is 16 bytes.
    EXPECT_THAT(claims->TokenID, ::testing::MatchesRegex("[0-9a-f]{32}"));
    // Same user and same data again: the identifier must still differ, or two tokens could not be
    // told apart.
    auto other = s.GenerateTokenPair("uid-1", "", "ana@example.com", "user");
    ASSERT_TRUE(other);
    EXPECT_NE(claims->TokenID, s.ValidateAccessToken(*other)->TokenID);
}

// A token is valid while now is before "exp". Here "exp" is 1700042400 + 86400 = 1700128800, so
// one nanosecond earlier is accepted and the second itself is refused. As the 0.7 s were cut off
// at issue, the token lives 86399.3 s.
TEST(TokenVerify, ExpiryIsStrictlyBeforeTheWholeSecond) {
    // Issued at 10:00:00.700: "iat" and "exp" are cut to 10:00:00.
    auto s = service();
    const int64_t tenOClock = 1700042400;  // 2023-11-15T10:00:00Z
    auto t = s.GenerateTokenPairAt("u", "", "a@b.cd", "user", at(tenOClock, 700'000'000), "j");
    ASSERT_TRUE(t);
    const int64_t nextDay = tenOClock + 86400;
    EXPECT_TRUE(s.ValidateAccessTokenAt(*t, at(nextDay - 1, 999'999'999)));
    auto expired = s.ValidateAccessTokenAt(*t, at(nextDay));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "invalid token: token has invalid claims: token is expired");
}

// The checks run in this order: number of parts, header, claims, presence and knowledge of "alg",
// signature encoding, HMAC method, the signature itself, then the time claims. Moving one of them
// changes the text for tokens with two faults, which several rows hold on purpose.
TEST(TokenVerify, RefusalsInTableOrder) {
    const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
    const std::string good = R"({"uid":"u","exp":1800000000})";
    const std::string goodToken = hs256(good);
    // A well-formed signature that belongs to goodToken. Under other content it still decodes, so
    // such a token gets as far as the checks behind the decoding.
    const std::string goodSignature = goodToken.substr(goodToken.rfind('.') + 1);
    // Joins the parts with the signature text exactly as given and computes nothing, so it can
    // carry a foreign signature, an empty one, or one that is not base64url such as "!!".
    auto withSignature = [&](std::string_view header, std::string_view payload,
                             std::string_view sig) {
        return base::base64urlEncode(header) + "." + base::base64urlEncode(payload) + "." +
               std::string(sig);
    };

    const std::string malformed = "invalid token: token is malformed: ";
    const std::string unverifiable = "invalid token: token is unverifiable: ";
    // prefixOnly marks refusals that end in the decoder's own description, whose wording is not
    // pinned here.
    struct Case {
        std::string name, token, want;
        bool prefixOnly = false;
    };
    // The text ".." has three parts and so passes the count; its empty header then fails as JSON.
    // In the row with an HS512 header, token() is told to sign with HS256, so the digest does not
    // fit the header. With "exp" equal to kNow, 1700000000, a token is already expired, and
    // 1700000000.9 is cut to the same second. When both time claims fail, the two reasons are
    // joined by a comma, expiry first.
    std::vector<Case> cases = {
        {"empty", "", malformed + "token contains an invalid number of segments"},
        {"one part", "abc", malformed + "token contains an invalid number of segments"},
        {"two parts", "abc.def", malformed + "token contains an invalid number of segments"},
        {"four parts", goodToken + ".x",
         malformed + "token contains an invalid number of segments"},
        {"header keeps padding",
         base::base64urlEncode(R"({"alg":"HS256"})") + "=." + base::base64urlEncode(good) + "." +
             goodSignature,
         malformed + "could not base64 decode header: ", true},
        {"header not JSON", withSignature("not json", good, goodSignature),
         malformed + "could not JSON decode header: ", true},
        {"header a list", withSignature("[1]", good, goodSignature),
         malformed + "could not JSON decode header: ", true},
        {"empty parts", "..", malformed + "could not JSON decode header: ", true},
        {"claims not base64url", base::base64urlEncode(hs) + ".a*b." + goodSignature,
         malformed + "could not base64 decode claim: ", true},
        {"claims not an object", withSignature(hs, "\"text\"", goodSignature),
         malformed + "could not JSON decode claim: ", true},
        {"uid a number", hs256(R"({"uid":5})"), malformed + "could not JSON decode claim: ", true},
        {"exp a bool", hs256(R"({"exp":true})"), malformed + "could not JSON decode claim: ", true},
        {"exp a non-numeric text", hs256(R"({"exp":"soon"})"),
         malformed + "could not JSON decode claim: ", true},
        {"aud a number", hs256(R"({"aud":1})"), malformed + "could not JSON decode claim: ", true},
        {"aud list with a number", hs256(R"({"aud":["a",1]})"),
         malformed + "could not JSON decode claim: ", true},
        // Claims are decoded before the header's algorithm is looked at.
        {"bad claims and no alg", withSignature("{}", R"({"role":[]})", goodSignature),
         malformed + "could not JSON decode claim: ", true},
        {"no alg", withSignature(R"({"typ":"JWT"})", good, goodSignature),
         unverifiable + "signing method (alg) is unspecified"},
        {"alg a number", withSignature(R"({"alg":256})", good, goodSignature),
         unverifiable + "signing method (alg) is unspecified"},
        {"alg unknown", withSignature(R"({"alg":"HS999"})", good, goodSignature),
         unverifiable + "signing method (alg) is unavailable"},
        // An unknown algorithm is refused before the signature is decoded...
        {"alg unknown, bad signature", withSignature(R"({"alg":"hs256"})", good, "!!"),
         unverifiable + "signing method (alg) is unavailable"},
        {"signature keeps padding", goodToken + "=",
         malformed + "could not base64 decode signature: ", true},
        // ...and a non-HMAC one after it.
        {"RS256, bad signature", withSignature(R"({"alg":"RS256"})", good, "!!"),
         malformed + "could not base64 decode signature: ", true},
        {"none", withSignature(R"({"alg":"none"})", good, ""),
         unverifiable + "error while executing keyfunc: unexpected signing method: none"},
        {"RS256", withSignature(R"({"alg":"RS256"})", good, goodSignature),
         unverifiable + "error while executing keyfunc: unexpected signing method: RS256"},
        {"EdDSA", withSignature(R"({"alg":"EdDSA"})", good, goodSignature),
         unverifiable + "error while executing keyfunc: unexpected signing method: EdDSA"},
        {"other secret", token(hs, good, "HS256", "other-secret"),
         "invalid token: token signature is invalid: signature is invalid"},
        {"signature of other content",
         withSignature(hs, R"({"uid":"v","exp":1800000000})", goodSignature),
         "invalid token: token signature is invalid: signature is invalid"},
        {"HS512 header, HS256 signature", token(R"({"alg":"HS512"})", good, "HS256"),
         "invalid token: token signature is invalid: signature is invalid"},
        // The signature is checked before the time claims.
        {"expired and forged", withSignature(hs, R"({"exp":1})", goodSignature),
         "invalid token: token signature is invalid: signature is invalid"},
        {"expired", hs256(R"({"exp":1600000000})"),
         "invalid token: token has invalid claims: token is expired"},
        {"expired at this very second", hs256(R"({"exp":1700000000})"),
         "invalid token: token has invalid claims: token is expired"},
        {"not yet valid", hs256(R"({"nbf":1700000001})"),
         "invalid token: token has invalid claims: token is not valid yet"},
        {"both", hs256(R"({"exp":1600000000,"nbf":1800000000})"),
         "invalid token: token has invalid claims: token is expired, token is not valid yet"},
        {"fraction of exp cut off", hs256(R"({"exp":1700000000.9})"),
         "invalid token: token has invalid claims: token is expired"},
        {"exp as numeric text", hs256(R"({"exp":"1700000000"})"),
         "invalid token: token has invalid claims: token is expired"},
    };
    for (const auto& c : cases) {
        std::string got = refusal(c.token);
        if (c.prefixOnly) {
            EXPECT_THAT(got, StartsWith(c.want)) << c.name;
            // The text must go on after the prefix, so a lost decoder description is noticed
            // although its words are not compared.
            EXPECT_GT(got.size(), c.want.size()) << c.name << ": decoder description missing";
        } else {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
}

// The counterpart of the refusals: input that is unusual but must pass, so that a stricter parser
// or an added check shows up here.
TEST(TokenVerify, AcceptedTokens) {
    struct Case {
        std::string name, token;
    };
    // "nbf" equal to now is accepted, while "exp" equal to now is refused, so the period includes
    // its start and excludes its end. Times may be numeric texts, with exponent or fraction:
    // "1.8e9" is 1800000000. A null "exp" counts as absent. Issuer and audience are read but not
    // compared with anything, and unknown members are passed over, even a "kid" of the wrong type.
    std::vector<Case> cases = {
        {"HS384", token(R"({"alg":"HS384","typ":"JWT"})", R"({"uid":"u"})", "HS384")},
        {"HS512", token(R"({"alg":"HS512"})", R"({"uid":"u"})", "HS512")},
        {"no exp", hs256(R"({"uid":"u"})")},
        {"nbf this very second", hs256(R"({"nbf":1700000000})")},
        {"exp one second ahead", hs256(R"({"exp":1700000001})")},
        {"exp as numeric text ahead", hs256(R"({"exp":"1.8e9","nbf":"1699999999.5"})")},
        {"foreign issuer and audience",
         hs256(R"({"iss":"someone-else","aud":["x","y"],"sub":"s","iat":"12"})")},
        {"audience as one text, nulls",
         hs256(R"({"aud":"x","uid":null,"exp":null,"scopes":null})")},
        {"unknown header member and claims",
         token(R"({"alg":"HS256","kid":[1]})", R"({"extra":{"a":[1,2]},"uid":"u"})")},
        {"empty payload object", hs256("{}")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.token), "accepted") << c.name;
    }
    // A token without "exp" never expires.
    EXPECT_EQ(refusal(hs256(R"({"uid":"u"})"), at(253402300799)), "accepted");
}

// Mixes the accepted spellings in one token: a fraction on "exp" is cut from 1800000000.75 to
// 1800000000, "nbf" given as text becomes a number, and a single "aud" text becomes a list of one.
// The clock has to lie between "nbf" and "exp", or the claims would not be returned.
TEST(TokenVerify, ClaimsAreReadBack) {
    auto claims = service().ValidateAccessTokenAt(
        hs256(R"({"iss":"i","sub":"s","aud":"a","exp":1800000000.75,"nbf":"1600000000",)"
              R"("iat":1700000000,"uid":"u","oid":"o","email":"e@x.io","role":"admin",)"
              R"("scopes":["r","w"],"jti":"t"})"),
        at(kNow));
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->Issuer, "i");
    EXPECT_EQ(claims->Subject, "s");
    EXPECT_EQ(claims->Audience, std::vector<std::string>{"a"});
    // An absent time would compare unequal to the number, so no separate check for presence is
    // needed.
    EXPECT_EQ(claims->ExpiresAt, 1800000000);
    EXPECT_EQ(claims->NotBefore, 1600000000);
    EXPECT_EQ(claims->IssuedAt, 1700000000);
    EXPECT_EQ(claims->UserID, "u");
    EXPECT_EQ(claims->OrgID, "o");
    EXPECT_EQ(claims->Email, "e@x.io");
    EXPECT_EQ(claims->Role, "admin");
    EXPECT_EQ(claims->Scopes, (std::vector<std::string>{"r", "w"}));
    EXPECT_EQ(claims->TokenID, "t");
}

}  // namespace
