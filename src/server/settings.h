// The server's configuration: every environment variable it reads, read in one place at
// start-up. A variable set to the empty text counts as unset.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "auth/auth_service.h"
#include "http/server.h"
#include "server/retention.h"

namespace server {

inline constexpr const char* kDefaultDatabaseURL =
    "postgres://kelvra@localhost:5432/kelvra?sslmode=disable";

struct Settings {
    std::string databaseURL = kDefaultDatabaseURL;
    // Where the query endpoints read; empty: from databaseURL.
    std::string databaseReadURL;
    std::chrono::milliseconds databaseTimeout{30000};
    // Empty when unset, which is fatal, but only after the database steps of the start-up.
    std::string jwtSecret;
    std::string port = "8080";
    size_t maxBodyMemory = http::ServerSettings().maxBodyMemory;
    std::optional<RetentionSettings> retention;  // unset: every row is kept
    std::string adminPassword;                   // empty: no default administrator
    std::string term;
    std::string noColor;
};

// The value of a variable, or null when it is not set (std::getenv's contract).
using SettingLookup = std::function<const char*(const char* name)>;

// The settings, or the text of the first value that is not valid.
auth::Expected<Settings> readSettings(const SettingLookup& lookup);

}  // namespace server
