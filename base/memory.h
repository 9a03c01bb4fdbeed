// Keeping the heap's resident size near what the server really holds. The design gives
// every connection and every child stream a thread of its own; glibc would give busy
// threads arenas of their own, and each arena keeps the high-water mark of the large
// temporary buffers (store bodies, image frames, line buffers) that passed through it, so
// resident memory would climb for as long as the server runs while live data does not.
//
// Threading: every function may be called from any thread.
#pragma once

#include <cstddef>

namespace kavrino::base {

// A buffer at least this large is worth giving back to the system once freed.
inline constexpr size_t kLargeBufferBytes = 256 << 10;

// Bounds the number of malloc arenas to two. Call first thing in main, before any thread
// starts; a MALLOC_ARENA_MAX the user set in the environment is left to rule.
void boundMallocArenas();

// Returns the free pages of every arena to the system (malloc_trim).
void releaseFreeHeap();

// Calls releaseFreeHeap only when the allocator holds more than retainedThreshold bytes
// free; cheap when it holds less. For a process that checks after every request.
void releaseFreeHeapAbove(size_t retainedThreshold);

// When bytes reaches kLargeBufferBytes, gives the free pages back if the allocator holds at
// least that much free; for the end of a request or a message whose buffers were just freed.
void releaseAfterLargeBuffer(size_t bytes);

}  // namespace kavrino::base
