// Any bytes as the credential of a request, checked with a fixed secret and clock. The first
// byte picks what the rest is:
//   0  an Authorization header value, read as the authentication step reads it: "Bearer "
//      taken off, then an API key ("kelvra_...", format check and hash) or an access token;
//   1  a header JSON text, '\n', a payload JSON text: encoded and signed with the secret
//      (a second byte picks HMAC-SHA256, -384 or -512), so that verification gets past the
//      signature to the header and claim checks;
//   2  user, organisation, e-mail, role and token identifier texts ('\n' between them) and
//      four bytes of clock: a token issued with them, then verified at the same time.
//
// Properties: an accepted token is signed as its header's "alg" says and is neither expired
// nor early; an issued token is accepted with the claims it was issued with; an API key hash
// is 64 lower-case hexadecimal digits.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/auth_service.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "json/parse.h"
#include "security/api_key.h"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
constexpr int64_t kNow = 1700000000;

const auth::AuthService& service() {
    static const auth::AuthService s(auth::AuthConfig{std::string(kSecret)});
    return s;
}

base::Instant clock(int64_t seconds) { return base::Instant::fromUnixSeconds(seconds); }

// The authentication step's reading of the header (src/server/auth_middleware.cpp).
void checkAuthorization(std::string_view header) {
    constexpr std::string_view kBearer = "Bearer ";
    std::string_view credential =
        header.starts_with(kBearer) ? header.substr(kBearer.size()) : header;
    if (credential.starts_with(security::kAPIKeyPrefix)) {
        if (credential.size() != security::kAPIKeyLength) return;
        const std::string hash = security::HashAPIKey(credential);
        fuzz::require(
            hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos,
            "an API key hash is 64 lower-case hexadecimal digits", hash);
        return;
    }
    auto claims = service().ValidateAccessTokenAt(credential, clock(kNow));
    if (!claims) return;
    fuzz::require(!claims->ExpiresAt || kNow < *claims->ExpiresAt,
                  "an accepted token is not expired");
    fuzz::require(!claims->NotBefore || kNow >= *claims->NotBefore,
                  "an accepted token is not early");
}

std::string sign(const EVP_MD* md, std::string_view input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &length);
    return base::base64urlEncode(std::string_view(reinterpret_cast<const char*>(out), length));
}

void checkSigned(std::string_view rest) {
    static constexpr std::string_view kAlgorithms[] = {"HS256", "HS384", "HS512"};
    const std::string_view alg = kAlgorithms[fuzz::takeByte(rest) % 3];
    const EVP_MD* md = alg == "HS256" ? EVP_sha256() : alg == "HS384" ? EVP_sha384() : EVP_sha512();
    const std::string_view header = fuzz::takeLine(rest);
    std::string token = base::base64urlEncode(header) + "." + base::base64urlEncode(rest);
    token += "." + sign(md, token);

    auto claims = service().ValidateAccessTokenAt(token, clock(kNow));
    if (!claims) return;
    auto parsed = json::parse(header);
    const bool signedAsSaid = parsed && parsed->is<json::Object>() &&
                              parsed->as<json::Object>().contains("alg") &&
                              parsed->as<json::Object>().at("alg") == json::Value(alg);
    fuzz::require(signedAsSaid, "an accepted token is signed as its header says", header, alg);
    fuzz::require(!claims->ExpiresAt || kNow < *claims->ExpiresAt,
                  "an accepted token is not expired");
    fuzz::require(!claims->NotBefore || kNow >= *claims->NotBefore,
                  "an accepted token is not early");
}

// Texts go through the JSON writer, which writes each invalid UTF-8 byte as U+FFFD.
std::string asWritten(std::string_view text) {
    return base::isValidUTF8(text) ? std::string(text) : base::repairUTF8(text);
}

void checkIssued(std::string_view rest) {
    uint32_t ticks = 0;
    for (int i = 0; i < 4; ++i) ticks = ticks << 8 | fuzz::takeByte(rest);
    // From 1970 to a day before the end of year 9999, in steps of a minute.
    const int64_t seconds = static_cast<int64_t>(ticks) * 60 % (253402300799 - 86400);
    const std::string user(fuzz::takeLine(rest));
    const std::string org(fuzz::takeLine(rest));
    const std::string email(fuzz::takeLine(rest));
    const std::string role(fuzz::takeLine(rest));
    const std::string tokenID(fuzz::takeLine(rest));

    auto token = service().GenerateTokenPairAt(user, org, email, role, clock(seconds), tokenID);
    fuzz::require(token.ok(), "a token is issued", token.ok() ? "" : token.error());
    auto claims = service().ValidateAccessTokenAt(*token, clock(seconds));
    fuzz::require(claims.ok(), "an issued token is accepted", claims.ok() ? "" : claims.error(),
                  *token);
    fuzz::require(claims->UserID == asWritten(user) && claims->Subject == asWritten(user),
                  "user as issued", claims->UserID, user);
    fuzz::require(claims->OrgID == asWritten(org), "organisation as issued", claims->OrgID, org);
    fuzz::require(claims->Email == asWritten(email), "e-mail as issued", claims->Email, email);
    fuzz::require(claims->Role == asWritten(role), "role as issued", claims->Role, role);
    fuzz::require(claims->TokenID == asWritten(tokenID), "identifier as issued", claims->TokenID,
                  tokenID);
    fuzz::require(claims->IssuedAt == seconds && claims->ExpiresAt == seconds + 86400,
                  "issued for a day from the clock");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = fuzz::inputBytes(data, size);
    switch (fuzz::takeByte(rest) % 3) {
        case 0:
            checkAuthorization(rest);
            break;
        case 1:
            checkSigned(rest);
            break;
        default:
            checkIssued(rest);
            break;
    }
    return 0;
}
