// The login lock-out rules. Entries are dropped once nothing can depend on them any more,
// so that failures for ever new addresses cannot grow the map without bound.
#include "security/login_tracker.h"

#include <mutex>

namespace security {

namespace {

// How often RecordFailure sweeps the map; a sweep costs one pass over all entries.
constexpr int64_t kPruneIntervalNanos = int64_t{60} * 1'000'000'000;

}  // namespace

std::pair<bool, int> LoginAttemptTracker::RecordFailure(const std::string& identifier) {
    return RecordFailureAt(identifier, base::Instant::now());
}

std::pair<bool, int64_t> LoginAttemptTracker::IsLocked(const std::string& identifier) const {
    return IsLockedAt(identifier, base::Instant::now());
}

std::pair<bool, int> LoginAttemptTracker::RecordFailureAt(const std::string& identifier,
                                                          const base::Instant& now) {
    std::unique_lock lock(mutex_);
    if (nanosBetween(now, lastPrune_) >= kPruneIntervalNanos) pruneLocked(now);

    auto [it, inserted] = attempts_.try_emplace(identifier);
    loginAttempt& a = it->second;
    // A failure exactly one window after the previous one still belongs to the same run.
    if (inserted || nanosBetween(now, a.lastAttempt) > kFailureWindowNanos) {
        a = loginAttempt{1, now, base::Instant::zero()};
        return {false, kFailureThreshold - 1};
    }
    a.failures++;
    a.lastAttempt = now;
    if (a.failures < kFailureThreshold) return {false, kFailureThreshold - a.failures};
    a.lockedUntil = now.plusNanos(kLockDurationNanos);
    return {true, 0};
}

void LoginAttemptTracker::RecordSuccess(const std::string& identifier) {
    std::unique_lock lock(mutex_);
    attempts_.erase(identifier);
}

std::pair<bool, int64_t> LoginAttemptTracker::IsLockedAt(const std::string& identifier,
                                                         const base::Instant& now) const {
    std::shared_lock lock(mutex_);
    auto it = attempts_.find(identifier);
    if (it == attempts_.end() || it->second.lockedUntil.isZero()) return {false, 0};
    int64_t left = nanosBetween(it->second.lockedUntil, now);
    if (left <= 0) return {false, 0};
    return {true, left};
}

size_t LoginAttemptTracker::size() const {
    std::shared_lock lock(mutex_);
    return attempts_.size();
}

// An entry whose last failure lies more than a window back restarts at 1 on its next
// failure, exactly as a missing entry would, and any lock it carried has ended (a lock
// ends one lock duration after a failure). Dropping it therefore changes no answer.
void LoginAttemptTracker::pruneLocked(const base::Instant& now) {
    lastPrune_ = now;
    std::erase_if(attempts_, [&](const auto& entry) {
        const loginAttempt& a = entry.second;
        bool stale = nanosBetween(now, a.lastAttempt) > kFailureWindowNanos;
        bool lockOver = a.lockedUntil.isZero() || a.lockedUntil <= now;
        return stale && lockOver;
    });
}

}  // namespace security
