// Telling a Blender crash apart from an ordinary failed call, and the refusal that keeps
// Blender screenshots off for the rest of this process (one agent session) after a crash.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "blender/client.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::blender {

// The health answer's pid when above 0, else the adapter state file's, else 0.
int64_t blenderPIDBefore(const BlenderHealth& health);
// False without a pid or error and for a time-out; else waits up to 3 s for the process to
// go, then logs the crash with the Blender log's tail, records it and answers true.
bool blenderCrashedDuring(mcp::MCPProxy& proxy, const std::string& what, int64_t pid, const base::Error* error);
// The first crash's time wins.
void markBlenderScreenshotCrashed();
// Empty until a crash is recorded.
std::string blenderScreenshotRefusal();
// At most the last n bytes of blender.log, trimmed; empty when unreadable.
std::string blenderLogTail(size_t n);
void resetBlenderCrashForTesting();

}  // namespace kavrino::blender
