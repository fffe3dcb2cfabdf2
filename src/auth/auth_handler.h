// The account and API-key endpoints and the default administrator.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_service.h"
#include "auth/keyed_mutex.h"
#include "db/database.h"
#include "http/context.h"

namespace auth {

class AuthHandler {
  public:
    AuthHandler(db::Database& db, std::string jwtSecret);

    AuthService& authService() { return authService_; }

    boost::asio::awaitable<void> Login(http::Context& c);
    boost::asio::awaitable<void> Register(http::Context& c);
    boost::asio::awaitable<void> Me(http::Context& c);
    boost::asio::awaitable<void> CreateAPIKey(http::Context& c);
    boost::asio::awaitable<void> ListAPIKeys(http::Context& c);
    boost::asio::awaitable<void> DeleteAPIKey(http::Context& c);

  private:
    db::Database& db_;
    AuthService authService_;
    // A login's lock test, password check and outcome record run as one step per address.
    KeyedMutex loginLocks_;
};

// The fixed address of the administrator that CreateDefaultAdmin makes.
inline constexpr const char* kDefaultAdminEmail = "admin@kelvra.local";

std::unique_ptr<AuthHandler> NewAuthHandler(db::Database& db, std::string jwtSecret);

// Creates the administrator account on an empty users table when ADMIN_PASSWORD is set.
// Returns the error text on failure.
boost::asio::awaitable<std::optional<std::string>> CreateDefaultAdmin(db::Database& db);

}  // namespace auth
