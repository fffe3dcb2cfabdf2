// The token service: issues and verifies HS256 access tokens, and forwards login outcomes
// to the login tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/instant.h"
#include "security/login_tracker.h"

namespace auth {

struct AuthConfig {
    std::string JWTSecret;
    std::chrono::seconds JWTExpiration{86400};
    std::string Issuer = "kelvra";
};

struct TokenClaims {
    // Registered claims, each optional.
    std::optional<std::string> Issuer;         // "iss"
    std::optional<std::string> Subject;        // "sub"
    std::vector<std::string> Audience;         // "aud"
    std::optional<int64_t> ExpiresAt;          // "exp", whole seconds
    std::optional<int64_t> NotBefore;          // "nbf"
    std::optional<int64_t> IssuedAt;           // "iat"
    // The system's own claims.
    std::string UserID;                        // "uid"
    std::string OrgID;                         // "oid"
    std::string Email;                         // "email"
    std::string Role;                          // "role"
    std::vector<std::string> Scopes;           // "scopes"
    std::string TokenID;                       // "jti"
};

// Either the value or the error text.
template <class T>
using Expected = std::variant<T, std::string>;

class AuthService {
public:
    explicit AuthService(AuthConfig config);

    Expected<std::string> GenerateTokenPair(const std::string& userID, const std::string& orgID,
                                            const std::string& email, const std::string& role);
    // Verifies at the current time.
    Expected<TokenClaims> ValidateAccessToken(std::string_view token) const;
    // Verifies at `now` (tests).
    Expected<TokenClaims> ValidateAccessTokenAt(std::string_view token,
                                                const base::Instant& now) const;

    // Failure: what RecordFailure returns; success: clears the identifier, returns {false, 0}.
    std::pair<bool, int> RecordLoginAttempt(const std::string& identifier, bool success);

    security::LoginAttemptTracker& loginTracker() { return loginTracker_; }
    const AuthConfig& config() const { return config_; }

private:
    AuthConfig config_;
    security::LoginAttemptTracker loginTracker_;
};

std::string generateTokenID();

}  // namespace auth
