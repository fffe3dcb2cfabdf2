#include "base/memory.h"

#ifdef KELVRA_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <string>

// Read by jemalloc when it starts. A background thread purges freed pages without waiting
// for their thread's next allocation, so an arena whose reactor has gone quiet still gives
// its memory back; freed pages go back about a second after they are freed (dirty decay 1 s,
// no muzzy stage) instead of jemalloc's default 10 s. Four arenas instead of one per thread:
// each reactor's cache serves nearly every allocation without touching its arena, and fewer
// arenas leave fewer half-used pages behind. docs/architecture.md (Memory) has the soak
// figures of each choice.
extern "C" {
const char* malloc_conf = "background_thread:true,narenas:4,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#else
#include <malloc.h>
#endif

namespace base {

#ifdef KELVRA_WITH_JEMALLOC
void releaseFreedMemory() {
    static const std::string purgeAll = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    ::mallctl(purgeAll.c_str(), nullptr, nullptr, nullptr, 0);
}
#else
void releaseFreedMemory() { ::malloc_trim(0); }
#endif

}  // namespace base
