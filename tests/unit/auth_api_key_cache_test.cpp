// The API-key cache: when it keeps an answer, and when it must not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/api_key_cache.h"

namespace {

using auth::APIKeyCache;
using auth::APIKeyIdentity;
using namespace std::chrono_literals;

APIKeyIdentity key(const std::string& id) { return {id, "name of " + id, "owner of " + id}; }

const APIKeyCache::Clock::time_point t0{};

TEST(APIKeyCache, KeepsAnswersOnlyWhileEnabled) {
    APIKeyCache cache;
    cache.store("h1", key("k1"), cache.ticket(), t0);
    EXPECT_FALSE(cache.find("h1", t0));

    cache.enable();
    cache.store("h1", key("k1"), cache.ticket(), t0);
    auto hit = cache.find("h1", t0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, "k1");
    EXPECT_EQ(hit->name, "name of k1");
    EXPECT_EQ(hit->userID, "owner of k1");
    EXPECT_FALSE(cache.find("h2", t0));

    // Listening stopped: everything goes, and nothing is kept until it is back.
    cache.disable();
    EXPECT_FALSE(cache.find("h1", t0));
    cache.store("h1", key("k1"), cache.ticket(), t0);
    EXPECT_EQ(cache.size(), 0u);
    // Listening again: deletions may have been missed meanwhile, so it starts empty.
    cache.enable();
    EXPECT_EQ(cache.size(), 0u);
}

// An answer read from the database before a deletion (or a break of the listening) must not
// land in the cache after it.
TEST(APIKeyCache, TicketsTakenBeforeAnInvalidationStoreNothing) {
    const struct {
        const char* what;
        void (*invalidate)(APIKeyCache&);
    } cases[] = {
        {"deletion of this key", [](APIKeyCache& c) { c.forget("k1"); }},
        {"deletion of another key", [](APIKeyCache& c) { c.forget("k9"); }},
        {"listening lost and back",
         [](APIKeyCache& c) {
             c.disable();
             c.enable();
         }},
        {"listening back", [](APIKeyCache& c) { c.enable(); }},
    };
    for (const auto& c : cases) {
        APIKeyCache cache;
        cache.enable();
        const uint64_t ticket = cache.ticket();
        c.invalidate(cache);
        cache.store("h1", key("k1"), ticket, t0);
        EXPECT_FALSE(cache.find("h1", t0)) << c.what;
        cache.store("h1", key("k1"), cache.ticket(), t0);
        EXPECT_TRUE(cache.find("h1", t0)) << c.what;
    }
}

TEST(APIKeyCache, ForgetsByKeyId) {
    APIKeyCache cache;
    cache.enable();
    cache.store("h1", key("k1"), cache.ticket(), t0);
    cache.store("h2", key("k2"), cache.ticket(), t0);
    cache.forget("k1");
    EXPECT_FALSE(cache.find("h1", t0));
    EXPECT_TRUE(cache.find("h2", t0));
    cache.forget("never stored");
    EXPECT_EQ(cache.size(), 1u);
}

TEST(APIKeyCache, EvictsTheLeastRecentlyUsedAndAnswersExpire) {
    APIKeyCache cache(2, 60s);
    cache.enable();
    cache.store("h1", key("k1"), cache.ticket(), t0);
    cache.store("h2", key("k2"), cache.ticket(), t0);
    EXPECT_TRUE(cache.find("h1", t0));  // h2 is now the least recently used
    cache.store("h3", key("k3"), cache.ticket(), t0);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.find("h2", t0));
    EXPECT_TRUE(cache.find("h1", t0));
    EXPECT_TRUE(cache.find("h3", t0));
    // The evicted key's id no longer leads anywhere: forgetting it leaves the others.
    cache.forget("k2");
    EXPECT_EQ(cache.size(), 2u);

    EXPECT_TRUE(cache.find("h1", t0 + 59s));
    EXPECT_FALSE(cache.find("h1", t0 + 60s));
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
