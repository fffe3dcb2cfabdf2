// Giving freed heap memory back to the system.
#pragma once

namespace base {

// Returns the free pages of every malloc arena to the system. Release builds run on jemalloc,
// whose background thread already purges freed pages after a few seconds; this purges them
// at once. Sanitizer builds run on glibc, where this is malloc_trim: reactor threads each get
// an arena of their own, and glibc keeps what they free for reuse, so under a steady load
// resident memory creeps up by what the busiest moments needed.
void releaseFreedMemory();

}  // namespace base
