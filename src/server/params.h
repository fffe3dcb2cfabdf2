// Readers of time and integer query parameters. A malformed value is never an error: it
// takes the caller's default.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/instant.h"

namespace server {

// The instants a PostgreSQL timestamptz holds: 4714-11-24T00:00:00Z BC (astronomical year
// -4713) to 294276-12-31T23:59:59.999999Z.
inline constexpr base::Instant kEarliestStoredInstant{-210866803200, 0, 0};
inline constexpr base::Instant kLatestStoredInstant{9224318015999, 999999000, 0};

// Empty -> `def`; RFC 3339 -> that instant; a whole base-10 number -> Unix seconds; a
// duration text -> `now` minus the duration; anything else -> `def`. A named instant outside
// the range PostgreSQL stores becomes the nearest end of that range.
base::Instant parseTime(std::string_view text, base::Instant def, base::Instant now);
// The same, with the current time as `now`.
base::Instant parseTime(std::string_view text, base::Instant def);

// An optionally signed base-10 integer within the 64-bit range, else `def`.
int64_t parseInt(std::string_view text, int64_t def);

}  // namespace server
