// Giving freed heap memory back to the system.
#pragma once

namespace base {

// Returns the whole free pages of every malloc arena to the system (glibc's malloc_trim).
// Reactor threads each get an arena of their own, and glibc keeps what they free for reuse,
// so under a steady load resident memory creeps up by what the busiest moments needed.
void releaseFreedMemory();

}  // namespace base
