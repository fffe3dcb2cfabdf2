// The per-key asynchronous mutex across reactor threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "auth/keyed_mutex.h"

namespace {

// Runs coroutines that contend for auth::KeyedMutex and checks what they recorded. One test
// spreads them over three io_contexts, each run by its own thread, so the counters they share are
// atomic; the other two use a single io_context on the test's thread, where plain variables are
// enough. The coroutines are started detached, so a test learns of them through the records and
// heldKeys(), read after run() has returned.
struct Shared {
    auth::KeyedMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrongThread{0};
    std::atomic<int> finished{0};
};

boost::asio::awaitable<void> critical(Shared& s, std::string key, std::thread::id* reactorThread) {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int round = 0; round < 20; ++round) {
        auto guard = co_await s.mutex.lock(key);
        // Unlocking may happen on another reactor's thread; the waiter must still resume on the
        // thread that runs its own io_context.
        if (std::this_thread::get_id() != *reactorThread) s.wrongThread++;
        if (s.inside.fetch_add(1) != 0) s.overlaps++;
        // Give the other reactor a chance to barge in while the key is held.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        // Must run before the guard is destroyed at the end of the round; otherwise the next
        // holder could read 1 and count a false overlap.
        s.inside.fetch_sub(1);
    }
    s.finished++;
}

TEST(KeyedMutex, OneHolderPerKeyAcrossReactorThreads) {
    Shared s;
    constexpr int kReactors = 3, kPerReactor = 8;
    std::vector<std::unique_ptr<boost::asio::io_context>> reactors;
    // Sized before the threads start, so the addresses handed to the coroutines stay valid; each
    // thread writes its own element before its coroutines run.
    std::vector<std::thread::id> ids(kReactors);
    for (int i = 0; i < kReactors; ++i) {
        reactors.push_back(std::make_unique<boost::asio::io_context>());
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kReactors; ++i) {
        threads.emplace_back([&, i] {
            ids[i] = std::this_thread::get_id();
            for (int j = 0; j < kPerReactor; ++j) {
                boost::asio::co_spawn(*reactors[i], critical(s, "ana@example.com", &ids[i]),
                                      boost::asio::detached);
            }
            // run() returns when the context has no outstanding work, so a waiter that did not
            // count as work could be left behind; the finished count would then fall short of 3 *
            // 8 = 24.
            reactors[i]->run();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.finished, kReactors * kPerReactor);
    EXPECT_EQ(s.overlaps, 0);
    EXPECT_EQ(s.wrongThread, 0);
    EXPECT_EQ(s.mutex.heldKeys(), 0u);
}

boost::asio::awaitable<void> holdUntil(auth::KeyedMutex& m, std::string key, bool& release,
                                       std::vector<std::string>& log, std::string name) {
    auto guard = co_await m.lock(key);
    log.push_back(name + " in");
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Polling with a timer suspends the coroutine and lets the waiters queue up. "out" is logged
    // before the guard goes, hence ahead of "w1 in".
    while (!release) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    log.push_back(name + " out");
}

boost::asio::awaitable<void> enter(auth::KeyedMutex& m, std::string key,
                                   std::vector<std::string>& log, std::string name,
                                   bool* releaseWhenIn) {
    auto guard = co_await m.lock(key);
    log.push_back(name + " in");
    if (releaseWhenIn) *releaseWhenIn = true;
}

TEST(KeyedMutex, WaitersGetTheKeyInArrivalOrderAndOtherKeysAreFree) {
    boost::asio::io_context io;
    auth::KeyedMutex m;
    std::vector<std::string> log;
    bool release = false;
    boost::asio::co_spawn(io, holdUntil(m, "a", release, log, "holder"), boost::asio::detached);
    // Spawn order is arrival order here, as one thread runs the context and the holder, spawned
    // first, already has "a".
    for (std::string name : {"w1", "w2", "w3"}) {
        boost::asio::co_spawn(io, enter(m, "a", log, name, nullptr), boost::asio::detached);
    }
    // A different key is not held up by "a"; entering it releases the holder.
    boost::asio::co_spawn(io, enter(m, "b", log, "other", &release), boost::asio::detached);
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"holder in", "other in", "holder out", "w1 in",
                                             "w2 in", "w3 in"}));
    EXPECT_EQ(m.heldKeys(), 0u);
}

// After the move the local guard is empty, so its destruction at the end of the coroutine must
// leave the key held by keep.
boost::asio::awaitable<void> lockInto(auth::KeyedMutex& m, auth::KeyedMutex::Guard& keep) {
    auto guard = co_await m.lock("k");
    keep = std::move(guard);
}

TEST(KeyedMutex, GuardCanOutliveItsScopeAndUnlockEarly) {
    boost::asio::io_context io;
    auth::KeyedMutex m;
    auth::KeyedMutex::Guard kept;
    boost::asio::co_spawn(io, lockInto(m, kept), boost::asio::detached);
    io.run();
    EXPECT_EQ(m.heldKeys(), 1u);
    kept.unlock();
    EXPECT_EQ(m.heldKeys(), 0u);
    kept.unlock();  // a second unlock must not release someone else's hold
    EXPECT_EQ(m.heldKeys(), 0u);
}

}  // namespace
