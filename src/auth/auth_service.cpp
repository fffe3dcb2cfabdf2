// Access tokens: compact JWS with HMAC, issued with a fixed header and claim order and
// verified step by step, each refusal with its own text.
#include "auth/auth_service.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/random.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/writer.h"

namespace auth {

namespace {

// The header of every issued token, "alg" first.
constexpr std::string_view kHeaderHS256 = R"({"alg":"HS256","typ":"JWT"})";

// The payload of an issued token; its keys are written in this order.
struct IssuedClaims {
    std::string iss;
    std::string sub;
    int64_t exp = 0;
    int64_t iat = 0;
    std::string uid;
    std::string oid;
    std::string email;
    std::string role;
    std::string jti;
};

}  // namespace
}  // namespace auth

// `auth` and its unnamed namespace are closed just for this specialization and reopened below it.
// It has to be declared before `GenerateTokenPairAt` hands an `IssuedClaims` to the JSON writer.
template <>
struct json::Describe<auth::IssuedClaims> {
    using T = auth::IssuedClaims;
    // The key strings must stay the ones `readClaims` looks up, or a token issued here would come
    // back from validation with empty fields.
    static constexpr auto fields = std::make_tuple(
        json::field("iss", &T::iss), json::field("sub", &T::sub), json::field("exp", &T::exp),
        json::field("iat", &T::iat), json::field("uid", &T::uid), json::field("oid", &T::oid),
        json::field("email", &T::email), json::field("role", &T::role),
        json::field("jti", &T::jti));
};

namespace auth {
namespace {

// Knowing a name here does not mean accepting it. The list only picks the refusal: "RS256" or
// "none" passes this lookup and is then refused as an unexpected signing method, while a name not
// listed is refused as unavailable.
constexpr std::array<std::string_view, 14> kRegisteredAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// For tokens whose text cannot be taken apart: wrong segment count, bad base64url, bad JSON or a
// claim of the wrong type. The result converts implicitly to any failed `Expected`.
Failure malformed(std::string_view detail) {
    return {"invalid token: token is malformed: " + std::string(detail)};
}
// For tokens that parse but name no signing method this service can check.
Failure unverifiable(std::string_view detail) {
    return {"invalid token: token is unverifiable: " + std::string(detail)};
}

// Null means "not an HMAC method" and is the gate that keeps every other registered algorithm,
// "none" included, from reaching the signature comparison.
const EVP_MD* hmacDigest(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

// Takes the earliest queued error, then clears the rest of this thread's queue so that a later
// failure does not report a leftover entry.
std::string openSSLError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Returns the raw digest bytes, not hex or base64, for example 32 bytes for SHA-256. On failure
// the result is empty and the reason goes to `error`, which may be null.
std::optional<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data,
                                std::string* error) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // data() of an empty std::string_view may be null; OpenSSL wants a real pointer.
    static const char kEmpty = 0;
    const void* keyPtr = key.empty() ? &kEmpty : key.data();
    if (HMAC(md, keyPtr, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
             &length) == nullptr) {
        if (error) *error = openSSLError();
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(out), length);
}

// Claim names match exactly or, failing that, without regard to ASCII letter case, as the
// JSON reader matches the keys of every other record.
const json::Value* member(const json::Object& object, std::string_view key) {
    // The exact name wins even when another spelling is also present: with both "EXP" and "exp" in
    // the object, a lookup of "exp" takes the second.
    if (auto it = object.find(key); it != object.end()) return &it->second;
    // The sizes are compared first because this form of `std::equal` reads as many characters from
    // `key` as `name` has. Bytes outside A-Z are compared unchanged.
    for (const auto& [name, value] : object) {
        if (name.size() == key.size() &&
            std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
                auto lower = [](char ch) {
                    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
                };
                return lower(a) == lower(b);
            })) {
            return &value;
        }
    }
    return nullptr;
}

// Casting a double outside the int64_t range is undefined behaviour, so large values are clamped
// first. The bounds sit just inside the real limit of about 9.22e18; an "exp" of 1e30 thus becomes
// the largest int64_t.
int64_t secondsFromDouble(double d) {
    d = std::floor(d);
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s) {
    // `i` only moves forward, and each step consumes one part of the grammar. `digits` reports
    // whether it consumed at least one digit, which is what rejects "-", "1." and "1e".
    size_t i = 0, n = s.size();
    auto digits = [&] {
        size_t start = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    };
    if (i < n && s[i] == '-') ++i;
    // A leading zero must stand alone as the whole part. For "01" only the zero is consumed here,
    // and the final `i == n` test then fails on the remaining "1".
    if (i < n && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == n;
}

// Seconds since the epoch from a JSON number or a JSON text holding one; a fraction is cut
// off to the whole second. Null leaves the claim absent.
bool readTimeClaim(const json::Object& claims, std::string_view key, std::optional<int64_t>& out,
                   std::string& error) {
    const json::Value* v = member(claims, key);
    if (v == nullptr || v->isNull()) return true;
    // The integer case comes before the double case so that whole numbers keep their full
    // precision; a double is exact only up to 2^53.
    if (v->is<int64_t>()) {
        out = v->as<int64_t>();
        return true;
    }
    if (v->is<double>()) {
        out = secondsFromDouble(v->as<double>());
        return true;
    }
    if (v->is<std::string>()) {
        const std::string& s = v->as<std::string>();
        // The grammar is tested before conversion because `std::from_chars` is more lenient: it
        // would take "inf", "nan" or "007".
        if (!isJSONNumber(s)) {
            error = "invalid number literal " + s + " in claim \"" + std::string(key) + "\"";
            return false;
        }
        const char* end = s.data() + s.size();
        int64_t whole = 0;
        // Succeeds only if the whole text is an integer that fits. "1700000000" ends here, while
        // "1e3" stops after the "1" and "99999999999999999999" overflows, so both go on to the
        // conversion to double.
        if (auto [p, ec] = std::from_chars(s.data(), end, whole); ec == std::errc() && p == end) {
            out = whole;
            return true;
        }
        double d = 0;
        // Reached with valid grammar only, so a failure here means a magnitude a double cannot
        // hold, such as "1e999". A text like "1700000000.9" converts and is then floored to
        // 1700000000.
        if (auto [p, ec] = std::from_chars(s.data(), end, d); ec != std::errc() || p != end) {
            error = "number " + s + " in claim \"" + std::string(key) + "\" is out of range";
            return false;
        }
        out = secondsFromDouble(d);
        return true;
    }
    error = "claim \"" + std::string(key) + "\" is neither a number nor a numeric text";
    return false;
}

// An absent or null claim counts as success and leaves `out` untouched, so the caller's default,
// an empty string in `TokenClaims`, stays in place.
bool readText(const json::Object& claims, std::string_view key, std::string& out,
              std::string& error) {
    const json::Value* v = member(claims, key);
    if (v == nullptr || v->isNull()) return true;
    if (!v->is<std::string>()) {
        error = "claim \"" + std::string(key) + "\" is not a text";
        return false;
    }
    out = v->as<std::string>();
    return true;
}

// Keeps absent apart from empty: a missing or null claim leaves `out` without a value, while ""
// gives it an empty text. The lookup is done here first because `readText` reports both cases as
// plain success.
bool readOptionalText(const json::Object& claims, std::string_view key,
                      std::optional<std::string>& out, std::string& error) {
    std::string text;
    const json::Value* v = member(claims, key);
    if (v == nullptr || v->isNull()) return true;
    if (!readText(claims, key, text, error)) return false;
    out = std::move(text);
    return true;
}

// The caller must have checked that `v` is an array. When a non-text item stops the loop, the
// items before it are already in `out`, so a false result must lead to discarding the list.
bool readTextList(const json::Value& v, std::vector<std::string>& out) {
    for (const json::Value& item : v.as<json::Array>()) {
        if (!item.is<std::string>()) return false;
        out.push_back(item.as<std::string>());
    }
    return true;
}

// Stops at the first claim of the wrong type, so the order of the calls decides which error is
// reported. A missing claim is no error; its field keeps its default.
bool readClaims(const json::Object& c, TokenClaims& claims, std::string& error) {
    if (!readOptionalText(c, "iss", claims.Issuer, error)) return false;
    if (!readOptionalText(c, "sub", claims.Subject, error)) return false;
    // "aud" may be one text or a list of them, and both end up as a list: "a" is stored like
    // ["a"]. Any other type leaves `ok` false.
    if (const json::Value* aud = member(c, "aud"); aud && !aud->isNull()) {
        bool ok = false;
        if (aud->is<std::string>()) {
            claims.Audience.push_back(aud->as<std::string>());
            ok = true;
        } else if (aud->is<json::Array>()) {
            ok = readTextList(*aud, claims.Audience);
        }
        if (!ok) {
            error = "claim \"aud\" is neither a text nor a list of texts";
            return false;
        }
    }
    if (!readTimeClaim(c, "exp", claims.ExpiresAt, error)) return false;
    if (!readTimeClaim(c, "nbf", claims.NotBefore, error)) return false;
    if (!readTimeClaim(c, "iat", claims.IssuedAt, error)) return false;
    if (!readText(c, "uid", claims.UserID, error)) return false;
    if (!readText(c, "oid", claims.OrgID, error)) return false;
    if (!readText(c, "email", claims.Email, error)) return false;
    if (!readText(c, "role", claims.Role, error)) return false;
    if (const json::Value* scopes = member(c, "scopes"); scopes && !scopes->isNull()) {
        if (!scopes->is<json::Array>() || !readTextList(*scopes, claims.Scopes)) {
            error = "claim \"scopes\" is not a list of texts";
            return false;
        }
    }
    return readText(c, "jti", claims.TokenID, error);
}

// Decodes one base64url segment holding a JSON object; `what` names it in the refusal.
Expected<json::Object> decodeObjectSegment(std::string_view segment, std::string_view what) {
    std::string error;
    auto bytes = base::base64urlDecode(segment, &error);
    if (!bytes) return malformed("could not base64 decode " + std::string(what) + ": " + error);
    auto value = json::parse(*bytes, &error);
    // Parsing succeeded in this case and left no reason behind, so one is supplied for the shared
    // refusal below.
    if (value && !value->is<json::Object>()) error = "not a JSON object";
    if (!value || !value->is<json::Object>()) {
        return malformed("could not JSON decode " + std::string(what) + ": " + error);
    }
    return std::move(value->as<json::Object>());
}

}  // namespace

AuthService::AuthService(AuthConfig config) : config_(std::move(config)) {}

std::string generateTokenID() { return base::hexLower(base::randomBytes(16)); }

// Reads the clock and draws the identifier, then leaves the rest to `GenerateTokenPairAt`. Despite
// the name it yields a single token. A failing random source is turned into a `Failure`, so
// callers need not catch that exception.
Expected<std::string> AuthService::GenerateTokenPair(const std::string& userID,
                                                     const std::string& orgID,
                                                     const std::string& email,
                                                     const std::string& role) {
    base::Instant now = base::Instant::now();
    std::string tokenID;
    try {
        tokenID = generateTokenID();
    } catch (const base::RandomSourceError& e) {
        return Failure{std::string("failed to generate token identifier: ") + e.what()};
    }
    return GenerateTokenPairAt(userID, orgID, email, role, now, tokenID);
}

Expected<std::string> AuthService::GenerateTokenPairAt(
    const std::string& userID, const std::string& orgID, const std::string& email,
    const std::string& role, const base::Instant& now, const std::string& tokenID) const {
    // Instants keep their nanoseconds in [0, 1e9), so the seconds field is the truncation.
    int64_t issuedAt = now.unixSeconds;
    // With the default lifetime of 86400 seconds, a token issued at 1700000000 expires at
    // 1700086400.
    int64_t expiresAt = now.plusNanos(config_.JWTExpiration.count() * 1'000'000'000).unixSeconds;

    // Aggregate initialization goes by position, and nearly all the members are strings, so
    // swapping two arguments would still compile. The order must follow the declaration of
    // `IssuedClaims`. The user's ID fills both "sub" and "uid".
    const IssuedClaims claims{config_.Issuer, userID, expiresAt, issuedAt, userID,
                              orgID,          email,  role,      tokenID};
    std::string payload;
    json::appendRecord(payload, claims);

    std::string token = base::base64urlEncode(kHeaderHS256) + "." + base::base64urlEncode(payload);
    std::string error;
    // At this point `token` is exactly "header.payload", the text the signature covers. The second
    // dot and the signature must be appended only afterwards.
    auto signature = hmac(EVP_sha256(), config_.JWTSecret, token, &error);
    if (!signature) return Failure{"failed to sign access token: " + error};
    token += '.';
    token += base::base64urlEncode(*signature);
    return token;
}

Expected<TokenClaims> AuthService::ValidateAccessToken(std::string_view token) const {
    return ValidateAccessTokenAt(token, base::Instant::now());
}

Expected<TokenClaims> AuthService::ValidateAccessTokenAt(std::string_view token,
                                                         const base::Instant& now) const {
    size_t dot1 = token.find('.');
    size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    // Requires exactly two dots: "a.b" has no second one and "a.b.c.d" has a third. Empty segments
    // pass this test and are left to the decoding steps.
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
        return malformed("token contains an invalid number of segments");
    }
    std::string_view headerPart = token.substr(0, dot1);
    std::string_view claimsPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
    std::string_view signaturePart = token.substr(dot2 + 1);

    // Header and claims are decoded before the signature is checked, so a damaged token gets its
    // specific refusal. Nothing read from them reaches the caller until the signature and the time
    // tests below have passed.
    auto header = decodeObjectSegment(headerPart, "header");
    if (!header) return Failure{header.error()};
    auto claimsObject = decodeObjectSegment(claimsPart, "claim");
    if (!claimsObject) return Failure{claimsObject.error()};
    TokenClaims claims;
    std::string error;
    if (!readClaims(*claimsObject, claims, error)) {
        return malformed("could not JSON decode claim: " + error);
    }

    // Unlike the claims, "alg" is looked up by its exact name only.
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->second.is<std::string>()) {
        return unverifiable("signing method (alg) is unspecified");
    }
    const std::string& algorithm = alg->second.as<std::string>();
    if (std::find(kRegisteredAlgorithms.begin(), kRegisteredAlgorithms.end(), algorithm) ==
        kRegisteredAlgorithms.end()) {
        return unverifiable("signing method (alg) is unavailable");
    }

    auto signature = base::base64urlDecode(signaturePart, &error);
    if (!signature) return malformed("could not base64 decode signature: " + error);

    // The header chooses among the three HMAC digests, so HS384 and HS512 tokens signed with the
    // same secret verify too, although this service issues HS256.
    const EVP_MD* md = hmacDigest(algorithm);
    if (md == nullptr) {
        return unverifiable("error while executing keyfunc: unexpected signing method: " +
                            algorithm);
    }
    // The MAC is computed over the received text up to the second dot, not over re-encoded JSON,
    // because another key order or spacing would change the bytes.
    auto expected = hmac(md, config_.JWTSecret, token.substr(0, dot2), &error);
    // The sizes must match before `CRYPTO_memcmp` reads both buffers. Its running time does not
    // depend on where the bytes differ, so timing does not reveal how much of a signature was
    // right. A failed HMAC computation gets the same refusal.
    if (!expected || expected->size() != signature->size() ||
        CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
        return Failure{"invalid token: token signature is invalid: signature is invalid"};
    }

    // Both tests always run. A token is good while the clock is strictly before "exp"; with
    // whole-second claims that is while the clock's seconds are below it.
    bool expired = claims.ExpiresAt && !(now.unixSeconds < *claims.ExpiresAt);
    // The bound is inclusive: with "nbf" 100 the token is refused at second 99 and accepted at
    // 100.
    bool notYetValid = claims.NotBefore && now.unixSeconds < *claims.NotBefore;
    if (expired || notYetValid) {
        std::string text = "invalid token: token has invalid claims: ";
        if (expired) text += "token is expired";
        // Both can hold at once when "exp" lies before "nbf": with 100 and 200, a clock at 150
        // reports both reasons, separated by a comma.
        if (expired && notYetValid) text += ", ";
        if (notYetValid) text += "token is not valid yet";
        return Failure{text};
    }
    return claims;
}

}  // namespace auth
