// An asynchronous mutex per key (the login address), usable from coroutines on any number of
// reactor threads. Waiters for one key get it in arrival order, each resumed on its own
// executor; a key that nobody holds or waits for takes no memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace auth {

class KeyedMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
            other.owner_ = nullptr;
        }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock();

      private:
        KeyedMutex* owner_ = nullptr;
        std::string key_;
    };

    KeyedMutex() = default;
    KeyedMutex(const KeyedMutex&) = delete;
    KeyedMutex& operator=(const KeyedMutex&) = delete;

    // Completes once the caller holds `key`; the guard releases it.
    boost::asio::awaitable<Guard> lock(std::string key);

    // Number of keys held (tests).
    size_t heldKeys() const;

    // A suspended caller waiting for its turn.
    struct Waiter {
        virtual ~Waiter() = default;
        // Schedules the caller on its own executor; called at most once.
        virtual void resume() = 0;
    };

  private:
    bool tryLock(const std::string& key);
    // Takes `key` for the caller when it is free (returns true, the waiter is not kept);
    // otherwise queues the waiter behind the holder.
    bool lockOrEnqueue(const std::string& key, std::unique_ptr<Waiter>& waiter);
    void unlock(const std::string& key);

    mutable std::mutex mutex_;
    // Present while held; the queue holds the callers waiting behind the holder.
    std::unordered_map<std::string, std::deque<std::unique_ptr<Waiter>>> held_;
};

}  // namespace auth
