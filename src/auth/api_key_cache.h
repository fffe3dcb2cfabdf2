// API-key lookups kept in this process: key hash -> the key's identity, for at most `maxAge`
// and at most `capacity` keys (the least recently used goes first). It is trusted only while
// deletions can be heard (the owner enables it once it listens, disables it when the
// listening stops): disabled, it holds and keeps nothing.
//
// A lookup that misses takes a ticket before it asks the database and stores the answer with
// it. Every deletion heard, and every enable or disable, voids the tickets taken before it, so
// an answer read before a deletion cannot come back into the cache after the deletion dropped
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace auth {

struct APIKeyIdentity {
    std::string id;
    std::string name;
    std::string userID;
};

class APIKeyCache {
  public:
    using Clock = std::chrono::steady_clock;

    explicit APIKeyCache(size_t capacity = 10000,
                         Clock::duration maxAge = std::chrono::seconds(60));

    std::optional<APIKeyIdentity> find(const std::string& keyHash,
                                       Clock::time_point now = Clock::now());
    uint64_t ticket() const;
    // Keeps the identity unless the ticket was voided (or taken while disabled).
    void store(const std::string& keyHash, APIKeyIdentity identity, uint64_t ticket,
               Clock::time_point now = Clock::now());
    // Drops the key with this id.
    void forget(std::string_view keyID);

    // Both empty the cache.
    void enable();
    void disable();

    bool enabled() const;
    size_t size() const;

  private:
    struct Entry {
        APIKeyIdentity identity;
        Clock::time_point storedAt;
        std::list<std::string>::iterator recency;
    };
    // With the lock held.
    void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);
    void clearLocked();

    const size_t capacity_;
    const Clock::duration maxAge_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> byHash_;
    std::unordered_map<std::string, std::string> hashByID_;
    std::list<std::string> recency_;  // key hashes, most recently used first
    uint64_t generation_ = 1;         // 0 is the ticket that never stores
    bool enabled_ = false;
};

}  // namespace auth
