/*
 * Reserves body memory against one shared limit with a compare-and-swap loop, charging a growing
 * reservation just for the difference.
 */
#include "http/body_budget.h"

namespace http {

bool BodyBudget::tryTake(size_t bytes) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
        // Written as a subtraction so the sum cannot overflow; the first test keeps it from
        // wrapping.
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

bool BodyReservation::growTo(size_t bytes) {
    if (bytes <= held_) return true;
    if (!budget_.tryTake(bytes - held_)) return false;
    held_ = bytes;
    return true;
}

void BodyReservation::release() {
    if (held_ == 0) return;
    budget_.give(held_);
    held_ = 0;
}

}  // namespace http
