// The token service: issues and verifies HS256 access tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/instant.h"

namespace auth {

struct AuthConfig {
    std::string JWTSecret;
    std::chrono::seconds JWTExpiration{86400};
    std::string Issuer = "kelvra";
};

struct TokenClaims {
    // Registered claims, each optional.
    std::optional<std::string> Issuer;   // "iss"
    std::optional<std::string> Subject;  // "sub"
    std::vector<std::string> Audience;   // "aud"
    std::optional<int64_t> ExpiresAt;    // "exp", whole seconds
    std::optional<int64_t> NotBefore;    // "nbf"
    std::optional<int64_t> IssuedAt;     // "iat"
    // The system's own claims.
    std::string UserID;               // "uid"
    std::string OrgID;                // "oid"
    std::string Email;                // "email"
    std::string Role;                 // "role"
    std::vector<std::string> Scopes;  // "scopes"
    std::string TokenID;              // "jti"
};

// A failure's text, to build an Expected that failed.
struct Failure {
    std::string text;
};

// Either the value or the error text (a variant of two texts would be ambiguous for
// Expected<std::string>).
template <class T>
class Expected {
  public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Failure failure) : v_(std::in_place_index<1>, std::move(failure.text)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const T& operator*() const { return value(); }
    T& operator*() { return value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, std::string> v_;
};

class AuthService {
  public:
    explicit AuthService(AuthConfig config);

    Expected<std::string> GenerateTokenPair(const std::string& userID, const std::string& orgID,
                                            const std::string& email, const std::string& role);
    // The same with the clock reading and the token identifier given (tests).
    Expected<std::string> GenerateTokenPairAt(const std::string& userID, const std::string& orgID,
                                              const std::string& email, const std::string& role,
                                              const base::Instant& now,
                                              const std::string& tokenID) const;
    // Verifies at the current time.
    Expected<TokenClaims> ValidateAccessToken(std::string_view token) const;
    // Verifies at `now` (tests).
    Expected<TokenClaims> ValidateAccessTokenAt(std::string_view token,
                                                const base::Instant& now) const;

    const AuthConfig& config() const { return config_; }

  private:
    AuthConfig config_;
};

// 16 bytes of secure randomness as 32 lower-case hexadecimal digits. Throws
// base::RandomSourceError when the source fails.
std::string generateTokenID();

}  // namespace auth
