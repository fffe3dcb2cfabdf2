// The authentication step in front of the protected routes: an API key ("kelvra_...") or an
// access token in the Authorization header, with or without the "Bearer " scheme word. On
// success the caller's identity goes into the request locals for later handlers.
#include <boost/asio/this_coro.hpp>

#include "security/api_key.h"
#include "server/server.h"

namespace server {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kFindAPIKey =
    "\n\t\tSELECT id, name, user_id FROM api_keys WHERE key_hash = $1\n\t";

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
    std::vector<db::Param> byHash{db::Param::text(security::HashAPIKey(credential))};
    db::Result r = co_await db.query(kFindAPIKey, std::move(byHash));
    // An agent that hears 401 takes its key for revoked and stops sending; during an outage
    // it must hear that the service, not the key, is the problem.
    if (r.unreachable()) {
        co_return c.json(503, json::object({{"error", "Service Unavailable"},
                                            {"message", "Database unavailable"}}));
    }
    std::string id, name, userID;
    if (!r.ok() || r.rows() == 0 || !r.row(0, id, name, userID)) {
        co_return unauthorized(c, "Invalid API key");
    }

    keyUse_->recordUse(co_await boost::asio::this_coro::executor, id);

    c.setLocal("auth_type", "api_key");
    c.setLocal("api_key_id", std::move(id));
    c.setLocal("user_id", std::move(userID));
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
