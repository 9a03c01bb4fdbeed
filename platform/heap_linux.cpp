#include "platform/heap.h"

#include <malloc.h>

namespace kavrino::platform {

void releaseFreeHeapMemory(size_t retainedThreshold) {
#if defined(__GLIBC__)
  // mallinfo2 walks the free lists only; the trim walks the heap, so it runs only when
  // there is something worth returning.
  struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < retainedThreshold) return;
  ::malloc_trim(0);
#else
  (void)retainedThreshold;
#endif
}

}  // namespace kavrino::platform
