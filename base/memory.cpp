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

void releaseFreeHeapAbove(size_t retainedThreshold) {
#if defined(__GLIBC__)
  // mallinfo2 reads the arenas' counters; the trim walks the heap, so it runs only when
  // there is something worth returning.
  if (::mallinfo2().fordblks < retainedThreshold) return;
  ::malloc_trim(0);
#else
  (void)retainedThreshold;
#endif
}

void releaseAfterLargeBuffer(size_t bytes) {
  if (bytes >= kLargeBufferBytes) releaseFreeHeapAbove(kLargeBufferBytes);
}

}  // namespace kavrino::base
