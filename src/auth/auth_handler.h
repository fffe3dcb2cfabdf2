// The account and API-key endpoints and the default administrator.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "auth/api_key_directory.h"
#include "auth/auth_records.h"
#include "auth/auth_service.h"
#include "auth/keyed_mutex.h"
#include "auth/login_lockout.h"
#include "db/database.h"
#include "http/context.h"

namespace auth {

class AuthHandler {
  public:
    AuthHandler(db::Database& db, std::string jwtSecret);

    AuthService& authService() { return authService_; }
    APIKeyDirectory& apiKeys() { return apiKeys_; }
    LoginLockout& loginLockout() { return loginLockout_; }

    boost::asio::awaitable<void> Login(http::Context& c);
    boost::asio::awaitable<void> Register(http::Context& c);
    boost::asio::awaitable<void> Me(http::Context& c);
    boost::asio::awaitable<void> CreateAPIKey(http::Context& c);
    boost::asio::awaitable<void> ListAPIKeys(http::Context& c);
    boost::asio::awaitable<void> DeleteAPIKey(http::Context& c);

  private:
    // Record the outcome of a login whose password was checked (unless a lock is in force by
    // then, which refuses it after all) and answer it.
    boost::asio::awaitable<void> refuseLogin(http::Context& c, const std::string& email,
                                             bool knownAccount);
    boost::asio::awaitable<void> admitLogin(http::Context& c, const std::string& email,
                                            const LoginUser& user);

    db::Database& db_;
    AuthService authService_;
    APIKeyDirectory apiKeys_;
    LoginLockout loginLockout_;
    // In this instance a login's lock test, password check and outcome record run as one step
    // per address, so that a burst of guesses on one instance costs one password check at a
    // time; across instances the outcome is decided under the address's lock in the database.
    KeyedMutex loginLocks_;
};

// The fixed address of the administrator that CreateDefaultAdmin makes.
inline constexpr const char* kDefaultAdminEmail = "admin@kelvra.local";

std::unique_ptr<AuthHandler> NewAuthHandler(db::Database& db, std::string jwtSecret);

// Creates the administrator account with `password` (ADMIN_PASSWORD; empty: unset) on an
// empty users table, decided under the same lock as a registration's role, so that instances
// starting together and registrations on other instances leave exactly one administrator.
// Returns the error text on failure.
boost::asio::awaitable<std::optional<std::string>> CreateDefaultAdmin(db::Database& db,
                                                                      std::string password);

}  // namespace auth
