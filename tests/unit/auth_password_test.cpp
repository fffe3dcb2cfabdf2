// bcrypt hashes: interoperable "$2a$" output, the 72-byte limit without truncation, and the
// work kept off the caller's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "auth/password.h"

namespace {

// Checks the bcrypt functions in their blocking and awaitable forms. The blocking tests hash at
// cost 4, the lowest bcrypt allows, to stay quick, and compare the result with right, wrong,
// overlong and malformed input. The last test runs the awaitable forms, which hash at cost 12,
// beside a ticking timer on one io_context: ticks counted during the hash show that the reactor
// was not blocked, and a flag set at the end stops the timer so that run() can return.
TEST(Password, HashIsVersion2aAndVerifies) {
    auto hash = auth::hashPasswordBlocking("correct horse", 4);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(hash->substr(0, 7), "$2a$04$");
    // 7 characters of version and cost, 22 of salt and 31 of digest make 60.
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_TRUE(auth::comparePasswordBlocking(*hash, "correct horse"));
    EXPECT_FALSE(auth::comparePasswordBlocking(*hash, "correct horsE"));
    EXPECT_FALSE(auth::comparePasswordBlocking(*hash, ""));
    auto again = auth::hashPasswordBlocking("correct horse", 4);
    ASSERT_TRUE(again);
    EXPECT_NE(*hash, *again) << "salt must be random";
}

// Covers the prefixes "$2a$", "$2b$" and "$2y$", which must be accepted when read although new
// hashes are written as "$2a$".
TEST(Password, VerifiesHashesMadeByAnotherImplementation) {
    struct Case {
        std::string hash, password;
    };
    // Made with python3-bcrypt. The first two hold bytes above 0x7f, where a "$2a$" computed
    // by libxcrypt's own "$2a$" code would differ.
    const Case cases[] = {
        {"$2a$04$iipcdOl7Ci5xAQ9P0iZt/up4qVYf0vg3YceFdh.fXD3NKbpb3cnnG", "\xff\xff\xa3"},
        {"$2a$04$oKn6s4aBUgScZ9Xw/M1Kqevdp8fauKa4PxE1pfaWZP7LkRcmC/rk.",
         "p\xc3\xa4ssw\xc3\xb6rd\xf0\x9f\x98\x80"},
        {"$2b$04$WM9Iw1UXOcjbQiea0ftGT.UKFGhsy.V51J675uqM4HnTEvQ6CZn4G", "correct horse"},
        {"$2y$04$680kdpbEPL5Z32old4DKtOEubEMyb8gn4UmGDat9ItWPR9rt6Xwr2", "correct horse"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(auth::comparePasswordBlocking(c.hash, c.password)) << c.hash;
        // One byte more must fail, which rules out a comparison that accepts everything.
        EXPECT_FALSE(auth::comparePasswordBlocking(c.hash, c.password + "x")) << c.hash;
    }
}

TEST(Password, OwnHashOfEightBitPasswordMatchesTheStandardAlgorithm) {
    // Hashing and checking must agree with each other for such passwords as well.
    auto hash = auth::hashPasswordBlocking("\xff\xff\xa3", 4);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(auth::comparePasswordBlocking(*hash, "\xff\xff\xa3"));
}

TEST(Password, LongerThan72BytesIsRefusedNotTruncated) {
    const std::string max(72, 'p');
    auto hash = auth::hashPasswordBlocking(max, 4);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_TRUE(auth::comparePasswordBlocking(*hash, max));
    // libxcrypt alone would read only the first 72 bytes and call these equal.
    EXPECT_FALSE(auth::comparePasswordBlocking(*hash, max + "q"));

    // 73 bytes is the first refused length; the error has to name the limit.
    auto tooLong = auth::hashPasswordBlocking(max + "q", 4);
    ASSERT_FALSE(tooLong);
    EXPECT_NE(tooLong.error().find("72"), std::string::npos);
}

TEST(Password, NulByteIsRefusedNotCut) {
    // The length is given because a string built from the bare literal would end at the NUL: 6 + 1
    // + 4 = 11 bytes.
    const std::string withNul("secret\0tail", 11);
    EXPECT_FALSE(auth::hashPasswordBlocking(withNul, 4));
    auto hash = auth::hashPasswordBlocking("secret", 4);
    ASSERT_TRUE(hash);
    // Cut at the NUL, the text would be "secret" and match this hash.
    EXPECT_FALSE(auth::comparePasswordBlocking(*hash, withNul));
}

TEST(Password, StoredTextThatIsNoBcryptHashNeverMatches) {
    // The "$2c$" entry has the salt and digest of the "$2b$" hash above, and the password tried is
    // the right one, so the prefix alone must cause the refusal.
    const std::string cases[] = {"", "plain", "$2a$", "$2a$04$short",
                                 // Other crypt methods that libxcrypt would happily compute.
                                 "$1$saltsalt$abcdefghijklmnopqrstuv", "ab01234567890",
                                 "$2c$04$WM9Iw1UXOcjbQiea0ftGT.UKFGhsy.V51J675uqM4HnTEvQ6CZn4G"};
    for (const auto& stored : cases) {
        EXPECT_FALSE(auth::comparePasswordBlocking(stored, "correct horse")) << stored;
    }
}

boost::asio::awaitable<void> hashAndCheck(std::atomic<int>& ticks, int& ticksWhileHashing,
                                          std::thread::id& resumedOn, bool& matched) {
    auto hash = co_await auth::hashPassword("correct horse");
    // Read straight after the first hash, before the later calls add ticks of their own.
    ticksWhileHashing = ticks.load();
    resumedOn = std::this_thread::get_id();
    // Leaving early keeps matched false, so the test fails there instead of dereferencing a
    // missing hash.
    if (!hash || hash->substr(0, 7) != "$2a$12$") co_return;
    bool right = co_await auth::comparePassword(*hash, "correct horse");
    // 73 bytes is over the limit: the comparison answers false and the hashing below returns an
    // error.
    bool wrong = co_await auth::comparePassword(*hash, std::string(73, 'x'));
    auto tooLong = co_await auth::hashPassword(std::string(73, 'x'));
    matched = right && !wrong && !tooLong;
}

boost::asio::awaitable<void> tick(std::atomic<int>& ticks, const bool& done) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!done) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
        ++ticks;
    }
}

// Sets done even when hashAndCheck returned early; without it tick would loop on and run() would
// not return.
boost::asio::awaitable<void> hashThenStop(std::atomic<int>& ticks, int& ticksWhileHashing,
                                          std::thread::id& resumedOn, bool& matched, bool& done) {
    co_await hashAndCheck(ticks, ticksWhileHashing, resumedOn, matched);
    done = true;
}

TEST(Password, AwaitableFormsRunOffTheCallersThreadAndResumeOnIt) {
    // One thread runs the reactor; a cost-12 hash takes a good fraction of a second, during
    // which the reactor must go on serving its timer.
    boost::asio::io_context io;
    std::atomic<int> ticks{0};
    int ticksWhileHashing = 0;
    std::thread::id resumedOn;
    bool matched = false, done = false;
    // Spawned first so that the timer is already pending when the hashing starts.
    boost::asio::co_spawn(io, tick(ticks, done), boost::asio::detached);
    boost::asio::co_spawn(io, hashThenStop(ticks, ticksWhileHashing, resumedOn, matched, done),
                          boost::asio::detached);
    io.run();
    EXPECT_TRUE(matched);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
    // Five ticks of 5 ms need about 25 ms of free reactor; hashing on this thread would leave the
    // count at zero.
    EXPECT_GE(ticksWhileHashing, 5);
}

}  // namespace
