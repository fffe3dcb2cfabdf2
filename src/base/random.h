// Cryptographically secure random bytes and random (version 4) UUIDs.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

// Thrown when the operating system's secure random source fails; the recovery step of
// the HTTP chain turns it into a 500 answer carrying its text.
struct RandomSourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `count` bytes from the secure random source; throws RandomSourceError with the text
// "failed to generate random bytes" when the source fails.
std::string randomBytes(size_t count);

// 36-character lower-case text form with hyphens.
std::string newUUID();

}  // namespace base
