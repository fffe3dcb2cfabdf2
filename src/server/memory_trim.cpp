/*
 * Alternates a one-minute sleep with a release of freed memory, sleeping first, and ends as soon
 * as the sleep reports false.
 */
#include "server/memory_trim.h"

#include <chrono>

#include "base/memory.h"

namespace server {

namespace {
constexpr std::chrono::seconds kTrimPeriod{60};
}

boost::asio::awaitable<void> trimMemoryPeriodically(BackgroundContext& ctx) {
    for (;;) {
        auto wait = ctx.sleepFor(kTrimPeriod);
        if (!co_await std::move(wait)) co_return;
        base::releaseFreedMemory();
    }
}

}  // namespace server
