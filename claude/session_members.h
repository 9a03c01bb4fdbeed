// Records that ClaudeSession holds on behalf of other parts of the system. The session
// only holds them: records whose owners are not built yet are empty here (or declared
// only, when held by reference) and gain their content with their owners.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "internal/desktopwire/messages.h"

namespace kavrino::base {
class Process;  // a child process handle
}
namespace kavrino::codex {
class codexAppServerClient;
class codexTurnProxy;
class codexTurnTimeline;
}  // namespace kavrino::codex
namespace kavrino::codex::supervision {
class codexSpendCheckpoint;
}
namespace kavrino::runtimes {
class codexConfigVerdict;
}
namespace kavrino::extensions {
class userSkillSet;
}
namespace kavrino::feed {
class subagentDock;
struct contextWindowUsagePayload;
}  // namespace kavrino::feed
namespace kavrino::desktop {
class requestLatencyTrace;
}

namespace kavrino::claude {

// Where a turn's stream messages go; stamps the chat and writes to the desktop.
using StreamCallback = std::function<void(desktopwire::StreamMessage)>;

// The chat's structured history (claude/history.h).
class ConversationHistory;

// Pending writes of project files by the agent, turned into script diffs.
struct FileSyncDiffTracker {
  std::mutex mu;
};

// Claude Task sub-agent runs by tool-use id.
struct claudeSubagentRegistry {
  std::mutex mu;
};

// The user's release of a turn held for background agents.
struct backgroundReleaseState {
  std::mutex mu;
};

// A finished result held back while background agents still run.
struct deferredPersistentCompletion {
  uint64_t promptID = 0;
  StreamCallback callback;
  bool agentTextSent = false;
  std::string lastText;
};

struct nativePlanTask {
  std::string Subject;
  std::string Description;
};

struct codexMCPStartupFailure {
  std::string Server;
  std::string Reason;
};

// State of the user's Codex configuration file at a launch.
struct codexConfigStat {
  bool exists = false;
  std::array<uint8_t, 32> digest{};
};

// The remote switches in force for a session.
struct firstOutputSwitchSnapshot {
  bool stream = false;
  bool startup = false;
  bool timeline = false;
};

}  // namespace kavrino::claude
