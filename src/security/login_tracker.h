// Failed-login counting per identifier (the normalised e-mail address): five failures, each
// within 15 minutes of the one before, lock the identifier for 15 minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/instant.h"

namespace security {

inline constexpr int64_t kFailureWindowNanos = int64_t{15} * 60 * 1'000'000'000;
inline constexpr int kFailureThreshold = 5;
inline constexpr int64_t kLockDurationNanos = int64_t{15} * 60 * 1'000'000'000;

class LoginAttemptTracker {
  public:
    // {locked now, attempts remaining}
    std::pair<bool, int> RecordFailure(const std::string& identifier);
    void RecordSuccess(const std::string& identifier);
    // {locked, time left in nanoseconds}
    std::pair<bool, int64_t> IsLocked(const std::string& identifier) const;

    // The same operations at a given time (tests, and callers that read the clock once).
    std::pair<bool, int> RecordFailureAt(const std::string& identifier, const base::Instant& now);
    std::pair<bool, int64_t> IsLockedAt(const std::string& identifier,
                                        const base::Instant& now) const;

    // Number of identifiers held (tests).
    size_t size() const;

  private:
    struct loginAttempt {
        int failures = 0;
        base::Instant lastAttempt;
        base::Instant lockedUntil;  // zero instant: not locked in this run
    };
    // Drops entries that no answer depends on any more; called with the lock held exclusively.
    void pruneLocked(const base::Instant& now);

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, loginAttempt> attempts_;
    base::Instant lastPrune_;
};

}  // namespace security
