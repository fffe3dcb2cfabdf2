// The API-key cache: one map by key hash with its recency list, one by key id for deletions.
#include "auth/api_key_cache.h"

namespace auth {

namespace {

// Entries, the id-to-hash map and the recency list change together under one mutex, and each entry
// holds an iterator to its own node in the list. A caller that misses takes a ticket, reads the
// identity elsewhere and stores it with that ticket, which counts only while the generation is
// unchanged.
constexpr uint64_t kNoTicket = 0;

}  // namespace

APIKeyCache::APIKeyCache(size_t capacity, Clock::duration maxAge)
    : capacity_(capacity), maxAge_(maxAge) {}

std::optional<APIKeyIdentity> APIKeyCache::find(const std::string& keyHash, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = byHash_.find(keyHash);
    if (it == byHash_.end()) return std::nullopt;
    // Age runs from the store, not from the last hit, so a busy key still expires; an age of
    // exactly maxAge_ is already too old.
    if (now - it->second.storedAt >= maxAge_) {
        eraseLocked(it);
        return std::nullopt;
    }
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second.identity;
}

uint64_t APIKeyCache::ticket() const {
    std::lock_guard lock(mutex_);
    return enabled_ ? generation_ : kNoTicket;
}

void APIKeyCache::store(const std::string& keyHash, APIKeyIdentity identity, uint64_t ticket,
                        Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The generation starts at 1 and only grows, so ticket 0 never matches. Zero capacity must
    // leave here, or the eviction loop would call back() on an empty list.
    if (!enabled_ || ticket != generation_ || capacity_ == 0) return;
    if (auto it = byHash_.find(keyHash); it != byHash_.end()) eraseLocked(it);
    while (byHash_.size() >= capacity_) eraseLocked(byHash_.find(recency_.back()));
    recency_.push_front(keyHash);
    hashByID_[identity.id] = keyHash;
    byHash_.emplace(keyHash, Entry{std::move(identity), now, recency_.begin()});
}

void APIKeyCache::forget(std::string_view keyID) {
    std::lock_guard lock(mutex_);
    // Moves even when the id is not cached, because a lookup may be in flight: a ticket of 5 is
    // refused once this makes it 6.
    ++generation_;
    auto id = hashByID_.find(std::string(keyID));
    if (id == hashByID_.end()) return;
    auto it = byHash_.find(id->second);
    if (it != byHash_.end()) eraseLocked(it);
}

void APIKeyCache::enable() {
    std::lock_guard lock(mutex_);
    clearLocked();
    enabled_ = true;
}

void APIKeyCache::disable() {
    std::lock_guard lock(mutex_);
    clearLocked();
    enabled_ = false;
}

bool APIKeyCache::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

size_t APIKeyCache::size() const {
    std::lock_guard lock(mutex_);
    return byHash_.size();
}

void APIKeyCache::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
    // The map entry goes last, since the other two erasures read through it.
    hashByID_.erase(it->second.identity.id);
    recency_.erase(it->second.recency);
    byHash_.erase(it);
}

void APIKeyCache::clearLocked() {
    ++generation_;
    byHash_.clear();
    hashByID_.clear();
    recency_.clear();
}

}  // namespace auth
