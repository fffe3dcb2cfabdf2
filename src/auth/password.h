// bcrypt password hashes ("$2a$", cost 12). Hashing and comparing cost about a quarter of a
// second each, so the awaitable forms run them on a small shared thread pool and resume the
// caller on its own executor: a reactor thread never computes a hash.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "auth/auth_service.h"

namespace auth {

inline constexpr int kBcryptCost = 12;
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// Refuses passwords longer than 72 bytes and passwords holding a NUL byte instead of
// hashing a shortened password.
Expected<std::string> hashPasswordBlocking(std::string_view password, int cost = kBcryptCost);
// Constant-time comparison with the recomputed hash; false for a password the hash could not
// have come from (too long, NUL byte) and for a stored text that is not a bcrypt hash.
bool comparePasswordBlocking(std::string_view storedHash, std::string_view password);

boost::asio::awaitable<Expected<std::string>> hashPassword(std::string password);
boost::asio::awaitable<bool> comparePassword(std::string storedHash, std::string password);

}  // namespace auth
