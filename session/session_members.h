// Records that ClaudeSession holds on behalf of other parts of the system. The session
// only holds them: records whose owners are not built yet are empty here (or declared
// only, when held by reference) and gain their content with their owners.
//
// Threading: the stream readers, the turn task and the connection task reach the same
// record at once; a record with a mu of its own guards its fields with it (never the
// session's mu), so each may be taken while the session's mu is held, not the reverse.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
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
namespace kavrino::desktopwire {
class requestLatencyTrace;
}

namespace kavrino::session {

class ClaudeSession;

using SteadyTime = std::chrono::steady_clock::time_point;
using Signal = std::shared_ptr<base::OneShotEvent>;

// An edit a turn-end save is sending: (Studio path, edited text).
using codexInFlightEdit = std::pair<std::string, std::string>;

// Removes the in-flight marks of one save when released or destroyed, so a save's marks
// go on every way out. Move-only; holds the session weakly.
class codexInFlightRelease {
 public:
  codexInFlightRelease() = default;
  codexInFlightRelease(std::weak_ptr<ClaudeSession> s, std::vector<codexInFlightEdit> edits)
      : session_(std::move(s)), edits_(std::move(edits)) {}
  codexInFlightRelease(codexInFlightRelease&& o) noexcept { *this = std::move(o); }
  codexInFlightRelease& operator=(codexInFlightRelease&& o) noexcept;
  codexInFlightRelease(const codexInFlightRelease&) = delete;
  codexInFlightRelease& operator=(const codexInFlightRelease&) = delete;
  ~codexInFlightRelease() { release(); }
  void release();

 private:
  std::weak_ptr<ClaudeSession> session_;
  std::vector<codexInFlightEdit> edits_;
};

// Where a turn's stream messages go; stamps the chat and writes to the desktop.
using StreamCallback = std::function<void(desktopwire::StreamMessage)>;

// The chat's structured history (session/history.h).
class ConversationHistory;

// A project script the agent is about to write: its content before the tool ran.
struct PendingWrite {
  std::string FilePath;         // as given in the tool input
  std::string OriginalContent;  // empty when it could not be read
  bool IsEdit = false;          // the tool name contains "edit"
  std::string OldString;        // an edit's "old_string"
  std::string NewString;        // an edit's "new_string"
};

// Pending writes of project files by the agent, by tool-use id, turned into script diffs
// when their results arrive (claude/write_tracking.cpp).
struct FileSyncDiffTracker {
  std::mutex mu;
  std::map<std::string, PendingWrite> pendingWrites;  // guarded by mu
};

// One Claude sub-agent run (a Task tool use).
struct claudeSubagentRun {
  bool playtest = false;    // the playtest agent; never cleared
  bool background = false;  // launched or moved into the background
  bool finished = false;    // its task notification arrived
  bool resultSent = false;  // its playtest result was delivered
};

// Above this many runs, finished runs that owe nothing are pruned before a new one.
inline constexpr size_t kClaudeSubagentRegistryCap = 64;
// "task", "agent", "mcp__task" or "mcp__claude__task", trimmed, any case.
bool isClaudeTaskToolName(std::string_view toolName);
// The playtest agent's sub-agent type ("roblox-tester", also "roblox_tester", any case).
bool isClaudePlaytestAgentType(std::string_view subagentType);

// Claude Task sub-agent runs by tool-use id, and task ids learned from "task_started".
// Its zero value is ready for use; each operation takes mu once (runLocked expects it
// held) and calls out to nothing while holding it. Ids are compared trimmed. Defined in
// session/claude_subagent_runs.cpp.
struct claudeSubagentRegistry {
  std::mutex mu;
  std::map<std::string, claudeSubagentRun> runs;      // guarded by mu
  std::map<std::string, std::string> taskTools;       // guarded by mu; task id to tool-use id

  // The run of the id, created when absent (pruning finished runs above the cap first).
  claudeSubagentRun& runLocked(const std::string& toolUseID);
  // For Task tool uses: records the run and its playtest and background flags.
  void noteToolUse(const std::string& toolUseID, const std::string& toolName, const base::Json& input);
  // A playtest tool called inside a sub-agent makes its run a playtest run.
  void noteSubagentToolUse(const std::string& parentToolUseID, const std::string& toolName);
  void noteTaskStarted(const std::string& toolUseID, const std::string& taskID, const std::string& subagentType,
                       std::optional<bool> background);
  std::string toolForTask(const std::string& taskID);
  void markBackground(const std::string& toolUseID);
  void markFinished(const std::string& toolUseID);
  bool isPlaytest(const std::string& toolUseID);
  bool isBackground(const std::string& toolUseID);
  // True exactly once per playtest run.
  bool claimPlaytestResult(const std::string& toolUseID);
};

// The user's release of a turn held for background agents: whether the parent agent is
// still busy (then a release would cut off its own work), and which released agents'
// later events must not re-open the turn (claude/background_release.cpp).
struct backgroundReleaseState {
  std::mutex mu;
  bool parentBusy = false;                          // guarded by mu
  std::set<std::string> parentOpenTools;            // guarded by mu; the parent's unanswered tool uses
  std::map<std::string, std::string> runByTool;     // guarded by mu; Task tool-use id to its run id
  std::set<std::string> releasedTools;              // guarded by mu
  std::set<std::string> releasedRuns;               // guarded by mu; continuation results still to drop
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

}  // namespace kavrino::session
