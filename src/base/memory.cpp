#include "base/memory.h"

#include <malloc.h>

namespace base {

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace base
