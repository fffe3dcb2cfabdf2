// The memory all connections together may hold in request bodies, and what one request
// holds of it. Thread-safe: every reactor takes from and gives back to the same budget.
#pragma once

#include <atomic>
#include <cstddef>

namespace http {

class BodyBudget {
  public:
    explicit BodyBudget(size_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    size_t limit() const { return limit_; }
    size_t used() const { return used_.load(std::memory_order_relaxed); }

    // Takes `bytes` if they fit beside what is taken already; never waits.
    bool tryTake(size_t bytes);
    void give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

// What one request holds of a budget; given back by release() or the destructor.
class BodyReservation {
  public:
    explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
    ~BodyReservation() { release(); }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    size_t held() const { return held_; }
    // Holds at least `bytes` in all, taking the difference if the budget has room; true
    // when held.
    bool growTo(size_t bytes);
    void release();

  private:
    BodyBudget& budget_;
    size_t held_ = 0;
};

}  // namespace http
