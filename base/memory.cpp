#include "base/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace kavrino::base {

// Under AddressSanitizer the sanitizer's allocator holds the whole heap and glibc's is
// never set up (the sanitizer takes mallopt too): its arenas hold nothing to give back, and
// the first calls into them from several threads at once race in its set-up and crash the
// process. So the trims do nothing there.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define KAVRINO_GLIBC_HEAP 1
#endif

void boundMallocArenas() {
#if defined(__GLIBC__)
  if (const char* v = std::getenv("MALLOC_ARENA_MAX"); v && *v) return;
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreeHeap() {
#if defined(KAVRINO_GLIBC_HEAP)
  ::malloc_trim(0);
#endif
}

void releaseFreeHeapAbove(size_t retainedThreshold) {
#if defined(KAVRINO_GLIBC_HEAP)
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
