/*
 * Maps an index name to its place in kBackgroundIndexes, which is also its slot in the ready
 * flags; unknown names read as not ready and are ignored when marked.
 */
#include "server/index_state.h"

#include <cstddef>

namespace server {
namespace {

constexpr size_t kNone = kBackgroundIndexes.size();

size_t position(std::string_view name) {
    for (size_t i = 0; i < kBackgroundIndexes.size(); ++i) {
        if (kBackgroundIndexes[i].name == name) return i;
    }
    return kNone;
}

}  // namespace

bool IndexState::ready(std::string_view name) const {
    const size_t i = position(name);
    // The bounds test must come first: kNone is one past the last flag.
    return i != kNone && ready_[i].load(std::memory_order_acquire);
}

void IndexState::markReady(std::string_view name) {
    const size_t i = position(name);
    if (i != kNone) ready_[i].store(true, std::memory_order_release);
}

}  // namespace server
