// Readers of time and integer query parameters. A malformed value is never an error: it
// takes the caller's default.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/instant.h"

namespace server {

// Empty -> `def`; RFC 3339 -> that instant; a whole base-10 number -> Unix seconds; a
// duration text -> `now` minus the duration; anything else -> `def`.
base::Instant parseTime(std::string_view text, base::Instant def, base::Instant now);
// The same, with the current time as `now`.
base::Instant parseTime(std::string_view text, base::Instant def);

// An optionally signed base-10 integer within the 64-bit range, else `def`.
int64_t parseInt(std::string_view text, int64_t def);

}  // namespace server
