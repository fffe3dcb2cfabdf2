// The authentication step in front of the protected routes: an API key ("kelvra_...") or an
// access token in the Authorization header, with or without the "Bearer " scheme word. On
// success the caller's identity goes into the request locals for later handlers.
#include <boost/asio/this_coro.hpp>

#include "security/api_key.h"
#include "server/server.h"

namespace server {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

void unauthorized(http::Context& c, std::string_view message) {
    c.json(401, json::object({{"error", "Unauthorized"}, {"message", message}}));
}

}  // namespace

http::Step Server::authMiddleware() {
    // Decided from the headers alone: a refused request is answered before its body is read.
    return http::headStep([this](http::Context& c) { return authenticate(c); });
}

boost::asio::awaitable<void> Server::authenticate(http::Context& c) {
    std::string_view header = c.header("Authorization");
    if (header.empty()) co_return unauthorized(c, "Missing Authorization header");
    std::string credential(header.starts_with(kBearerPrefix) ? header.substr(kBearerPrefix.size())
                                                             : header);
    if (credential.starts_with(security::kAPIKeyPrefix)) {
        co_await authenticateAPIKey(c, std::move(credential));
    } else {
        co_await authenticateJWT(c, std::move(credential));
    }
}

boost::asio::awaitable<void> Server::authenticateAPIKey(http::Context& c, std::string credential) {
    if (!credential.starts_with(security::kAPIKeyPrefix) ||
        credential.size() != security::kAPIKeyLength) {
        co_return unauthorized(c, "Invalid API key format");
    }
    std::string keyHash = security::HashAPIKey(credential);
    auth::APIKeyLookup found = co_await authHandler.apiKeys().find(std::move(keyHash));
    // An agent that hears 401 takes its key for revoked and stops sending; during an outage
    // it must hear that the service, not the key, is the problem.
    if (found.unreachable) {
        co_return c.json(503, json::object({{"error", "Service Unavailable"},
                                            {"message", "Database unavailable"}}));
    }
    if (!found.identity) co_return unauthorized(c, "Invalid API key");
    auth::APIKeyIdentity& key = *found.identity;

    keyUse_->recordUse(co_await boost::asio::this_coro::executor, key.id);

    c.setLocal("auth_type", "api_key");
    c.setLocal("api_key_id", std::move(key.id));
    c.setLocal("user_id", std::move(key.userID));
    co_await c.next();
}

boost::asio::awaitable<void> Server::authenticateJWT(http::Context& c, std::string credential) {
    auto claims = authHandler.authService().ValidateAccessToken(credential);
    if (!claims) co_return unauthorized(c, claims.error());

    c.setLocal("auth_type", "jwt");
    c.setLocal("user_id", claims->UserID);
    c.setLocal("email", claims->Email);
    c.setLocal("role", claims->Role);
    c.setLocal("token_id", claims->TokenID);
    co_await c.next();
}

}  // namespace server
