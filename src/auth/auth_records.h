// Request and response records of the account and API-key endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/record.h"

namespace auth {

struct LoginRequest {
    std::string Email;
    std::string Password;
};

struct RegisterRequest {
    std::string Email;
    std::string Password;
};

struct CreateAPIKeyRequest {
    std::string Name;
};

// Has no password member, so a response built from it cannot carry one. `AuthHandler::admitLogin`
// takes the admitted account in this form, and `LoginResponse` embeds the same type.
struct LoginUser {
    std::string ID;
    std::string Email;
    std::string Role;
};

struct LoginResponse {
    std::string Token;
    int64_t ExpiresIn = 0;
    LoginUser User;
};

}  // namespace auth

// The specialization stands outside `auth` because C++ allows one only in a namespace that
// encloses the template's own. Each entry ties a JSON key to a member, so renaming a member leaves
// the key alone, while changing the string changes the wire format.
template <>
struct json::Describe<auth::LoginRequest> {
    using T = auth::LoginRequest;
    static constexpr auto fields =
        std::make_tuple(json::field("email", &T::Email), json::field("password", &T::Password));
};

template <>
struct json::Describe<auth::RegisterRequest> {
    using T = auth::RegisterRequest;
    static constexpr auto fields =
        std::make_tuple(json::field("email", &T::Email), json::field("password", &T::Password));
};

template <>
struct json::Describe<auth::CreateAPIKeyRequest> {
    using T = auth::CreateAPIKeyRequest;
    static constexpr auto fields = std::make_tuple(json::field("name", &T::Name));
};

template <>
struct json::Describe<auth::LoginUser> {
    using T = auth::LoginUser;
    static constexpr auto fields = std::make_tuple(
        json::field("id", &T::ID), json::field("email", &T::Email), json::field("role", &T::Role));
};

template <>
struct json::Describe<auth::LoginResponse> {
    using T = auth::LoginResponse;
    // `User` is itself a described record, so its keys come from `Describe<auth::LoginUser>`
    // above.
    static constexpr auto fields =
        std::make_tuple(json::field("token", &T::Token), json::field("expires_in", &T::ExpiresIn),
                        json::field("user", &T::User));
};
