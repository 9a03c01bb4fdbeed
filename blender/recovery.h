// A usable Blender for every tool call: inspect the running one, and replace it when it is
// stuck on an earlier call or has stopped answering, one session at a time (the recovery
// mutex, then `recover.lock` by flock). The replacement stops only a Blender this system
// launched, relaunches, reopens the newest turn checkpoint and leaves a notice that says
// what was lost.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "blender/client.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::blender {

struct BlenderTrouble {
  std::optional<BlenderClient> client;
  int64_t pid = 0;
  std::string reason;
};

struct BlenderInspection {
  std::optional<BlenderClient> client;
  std::optional<BlenderTrouble> trouble;
  std::optional<base::Error> error;
  std::optional<BlenderHealth> health;  // client's answer, when the inspection asked it
};
using BlenderInspector = std::function<BlenderInspection()>;

BlenderInspection inspectBlender();
// The pid of a Blender that runs but does not answer; 0 when there is none. Fails with the
// busy text while its running call is still within its allowed time.
base::Result<int64_t> unresponsiveBlenderPID();

// With health: set to the answer that admitted the returned Blender when the inspection
// that found it asked it a moment ago (nothing launched, recovered or restarted since);
// otherwise left alone.
base::Result<BlenderClient> connectUsableBlender(mcp::MCPProxy& proxy, const std::string& key,
                                                 std::optional<BlenderHealth>* health = nullptr);
// A running Blender of the other mode than this session would launch is restarted in that
// mode (scene kept) while idle; else it is used, and an unconfined one comes with its reason.
// A confined Blender stays when this session could not confine one itself.
base::Result<BlenderClient> matchBlenderMode(mcp::MCPProxy& proxy, const std::string& key, const BlenderClient& client);
base::Result<BlenderClient> recoverBlender(mcp::MCPProxy& proxy, const std::string& key, const BlenderInspector& inspect);
base::Result<BlenderClient> replaceStuckBlender(mcp::MCPProxy& proxy, const std::string& key, const BlenderTrouble& trouble);

// Waits while another process holds recover.lock (at most 290 s); true when it waited.
extern std::function<bool()> waitForBlenderRecovery;

struct BlenderCheckpoint {
  std::string path;
  std::chrono::system_clock::time_point modified;
};
// The newest checkpoints/*/turn-N.blend modified at or after since; nullopt when none.
std::optional<BlenderCheckpoint> newestBlenderCheckpointSince(std::chrono::system_clock::time_point since);
// The checkpoint's saved scene path (from its side file), opened in Blender from a copy.
base::Result<std::string> reopenBlenderCheckpoint(const BlenderClient& client, const std::string& path,
                                                  std::string* scenePath);
// A side file's filepath when trimmed, single-line, absolute and ending in ".blend"; else empty.
std::string checkpointScenePath(const std::string& filepath);

}  // namespace kavrino::blender
