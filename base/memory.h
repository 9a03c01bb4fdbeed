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

// A byte buffer of many megabytes that is filled once and soon freed, such as a whole file
// read to be sent. Memory handed out fresh is filled in by the kernel page by page, and on a
// virtual machine each 4 KiB page costs as much as copying a few hundred kilobytes; so the
// buffer is a mapping of its own on 2 MiB boundaries, advised for large pages, where one
// fault fills in 2 MiB. Freeing it unmaps it at once: nothing stays resident afterwards.
// Where large pages are not offered it is an ordinary private mapping.
class LargePageBuffer {
 public:
  LargePageBuffer() = default;
  // Room for `capacity` bytes; empty (capacity 0) when the mapping fails.
  explicit LargePageBuffer(size_t capacity);
  LargePageBuffer(LargePageBuffer&& other) noexcept;
  LargePageBuffer& operator=(LargePageBuffer&& other) noexcept;
  LargePageBuffer(const LargePageBuffer&) = delete;
  LargePageBuffer& operator=(const LargePageBuffer&) = delete;
  ~LargePageBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  // The bytes in use, at most capacity().
  void setSize(size_t n) { size_ = n < capacity_ ? n : capacity_; }

 private:
  char* data_ = nullptr;
  size_t mapped_ = 0;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace kavrino::base
