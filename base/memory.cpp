#include "base/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace kavrino::base {

void boundMallocArenas() {
#if defined(__GLIBC__)
  if (const char* v = std::getenv("MALLOC_ARENA_MAX"); v && *v) return;
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreeHeap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void releaseAfterLargeBuffer(size_t bytes) {
  if (bytes >= kLargeBufferBytes) releaseFreeHeap();
}

}  // namespace kavrino::base
