// Giving freed heap memory back to the system. The allocator keeps what a large request
// freed for reuse; a long-lived process that only now and then handles a large request
// would otherwise hold its high-water mark for the rest of its life.
#pragma once

#include <cstddef>

namespace kavrino::platform {

// Returns free heap pages to the system when the allocator holds more than
// `retainedThreshold` bytes of free memory; cheap when it holds less. Any thread.
void releaseFreeHeapMemory(size_t retainedThreshold);

}  // namespace kavrino::platform
