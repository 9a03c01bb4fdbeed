#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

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

namespace {
constexpr size_t kLargePage = 2u << 20;
size_t roundUpToLargePage(size_t n) { return (n + kLargePage - 1) & ~(kLargePage - 1); }
}  // namespace

LargePageBuffer::LargePageBuffer(size_t capacity) {
  if (capacity == 0 || capacity > SIZE_MAX / 2) return;
  const size_t length = roundUpToLargePage(capacity);
  // A mapping a large page longer than needed holds a 2 MiB boundary to start at; the
  // parts before it and past the length are given back at once.
  void* raw = ::mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const uintptr_t end = start + length + kLargePage; end > aligned + length) {
    ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  }
  data_ = reinterpret_cast<char*>(aligned);
  mapped_ = length;
  capacity_ = capacity;
#if defined(MADV_HUGEPAGE)
  (void)::madvise(data_, mapped_, MADV_HUGEPAGE);
#endif
}

LargePageBuffer::LargePageBuffer(LargePageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

LargePageBuffer& LargePageBuffer::operator=(LargePageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LargePageBuffer::~LargePageBuffer() {
  if (data_) ::munmap(data_, mapped_);
}

}  // namespace kavrino::base
