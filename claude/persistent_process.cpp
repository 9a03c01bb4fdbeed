/*
 * Keeps a long-lived Claude CLI child for a session, reuses it while its launch settings still
 * fit, and replaces or ends it otherwise. A launch compares the settings, kills a child that no
 * longer fits, then prepares the prompt file, arguments, MCP config and environment before it
 * spawns. Launch, kill and teardown of that child run under persistentLifecycleMu, while s.mu and
 * stdinMu cover short reads and swaps of fields. A stop is signalled before its kill waits for the
 * lifecycle lock, and the launch looks for that signal again just before spawning, so a racing
 * stop is either seen by the launch or finds the child registered.
 */
#include "claude/persistent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "claude/child_env.h"
#include "claude/driver_hooks.h"
#include "claude/engine_stop.h"
#include "claude/prompt_completion.h"
#include "claude/run_prompt.h"
#include "claude/stream_readers.h"
#include "claude/transcript.h"
#include "claude/turn_guard.h"
#include "claude/watchdog.h"
#include "session/codex_launches.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::skillSetFingerprint;
using session::takeCodexLaunches;

namespace {

using namespace std::chrono_literals;

std::function<base::Result<std::string>()> gFindClaudeBinary;  // set at start-up or by tests

// Allowed whether or not file sync is on. The names are joined with commas into one argument, so a
// name cannot contain a comma.
const char* const kProductTools[] = {
    "mcp__kavrino__kavrino_edit_ctx_run_command",
    "mcp__kavrino__kavrino_getproperties",
    "mcp__kavrino__kavrino_getuserselection",
    "mcp__kavrino__kavrino_is_playing",
    "mcp__kavrino__kavrino_listchildren",
    "mcp__kavrino__kavrino_resetdata",
    "mcp__kavrino__kavrino_search",
    "mcp__kavrino__kavrino_searchbyclass",
    "mcp__kavrino__kavrino_should_playtest",
    "mcp__kavrino__kavrino_test_run_client_lua",
    "mcp__kavrino__kavrino_test_run_server_lua",
    "mcp__kavrino__kavrino_test_start_playtest",
    "mcp__kavrino__kavrino_test_stop_playtest",
    "mcp__kavrino__search_asset",
    "mcp__kavrino__insert_asset",
    "mcp__kavrino__kavrino_blender_run_python",
    "mcp__kavrino__kavrino_blender_import",
    "mcp__kavrino__kavrino_blender_screenshot",
    "mcp__kavrino__kavrino_blender_import_rig",
    "mcp__kavrino__kavrino_blender_import_animation",
    "mcp__kavrino__kavrino_blender_import_model",
    "mcp__kavrino__kavrino_blender_render",
    "mcp__kavrino__kavrino_blender_upload_images",
    "mcp__kavrino__kavrino_reference_sheet",
    "mcp__kavrino__kavrino_generate_image",
    "mcp__kavrino__kavrino_generate_ui_art",
    "mcp__kavrino__kavrino_studio_screenshot",
    "mcp__kavrino__kavrino_vfx_capture",
    "mcp__kavrino__kavrino_vfx_textures",
    "mcp__kavrino__kavrino_video_info",
    "mcp__kavrino__kavrino_video_frames",
};

// Added to the allowed list only when file sync is off.
const char* const kSourceControlTools[] = {
    "mcp__kavrino__kavrino_sourcecontrol_commitscript",  "mcp__kavrino__kavrino_sourcecontrol_createscript",
    "mcp__kavrino__kavrino_sourcecontrol_disablescript", "mcp__kavrino__kavrino_sourcecontrol_grepscripts",
    "mcp__kavrino__kavrino_sourcecontrol_movescript",    "mcp__kavrino__kavrino_sourcecontrol_previewgrep",
    "mcp__kavrino__kavrino_sourcecontrol_requestscript",
};

constexpr const char* kFallbackSystemPrompt = "You are Kavrino, a Roblox development assistant.";
constexpr const char* kPartialMessagesMinVersion = "2.1.301";
// A user stop asks the Codex engine to interrupt its turn before shutting it down.
constexpr auto kCodexStopInterruptLimit = std::chrono::milliseconds(1500);

// The id becomes part of a file name, so separators and dots are refused: "../x" fails at its
// first character. An empty id or one longer than 128 characters is refused too.
bool isPlainIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The prompt holds the user's key and instructions: only this user may read it, and a
// link planted at the name is replaced, never followed.
base::Status writeSystemPromptFile(const std::string& path, const std::string& text) {
  // An empty path is how persistentSystemPromptPath reports an id it refused; here it turns into
  // an error the launch can log.
  if (path.empty()) return base::fail("claude session id is not a plain identifier");
  // The old file has to go first because O_EXCL below refuses a name that exists. ENOENT means
  // there was nothing to remove and is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::errnoError("remove " + path, errno));
  // O_EXCL makes the open fail if the name is taken again after the unlink. The 0600 mode applies
  // from creation, so there is no moment at which the file is open to other users.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("open " + path, errno));
  // A write that fails part-way removes the file again, so a cut-off prompt is not left for the
  // CLI to read.
  auto [n, err] = base::writeAllFd(fd, text);
  ::close(fd);
  if (err) {
    ::unlink(path.c_str());
    return base::fail(base::wrap(*err, "write " + path));
  }
  return {};
}

}  // namespace

// One lock for the whole program. Launches take it shared, so sessions can launch side by side,
// while a holder of the exclusive side keeps them all out. The local static is built on first use,
// which avoids any dependence on start-up order between source files.
base::WriterPreferringSharedMutex& claudeLaunchLock() {
  static base::WriterPreferringSharedMutex m;
  return m;
}

// No lock guards the function, so it has to be in place before launches run on other threads.
// Passing nullptr empties it and brings back the normal lookup.
void setFindClaudeBinary(std::function<base::Result<std::string>()> fn) { gFindClaudeBinary = std::move(fn); }

// The first source that answers wins: the installed hook, then an executable copy under
// KAVRINO_USERDATA, then the PATH. A managed file without execute permission is passed over rather
// than reported.
base::Result<std::string> FindClaudeBinary() {
  if (gFindClaudeBinary) return gFindClaudeBinary();
  std::string userData = base::env::trimmed("KAVRINO_USERDATA");
  if (!userData.empty()) {
    std::string managed = userData + "/claude/claude";
    if (::access(managed.c_str(), X_OK) == 0) return managed;
  }
  return base::lookPath("claude");
}

// Returns the first word the CLI prints for --version, so output such as "2.1.301 (Claude Code)"
// gives "2.1.301". A failed start, a timeout, a non-zero exit or a first word that is not a
// release version all give "", which callers must take as unknown.
std::string claudeCLIVersionProbe(const std::string& executablePath) {
  base::SpawnOptions opts;
  opts.path = executablePath;
  opts.args = {"--version"};
  opts.env = disableClaudeSelfUpdates(base::env::environment());
  auto r = base::runCapture(opts, 5s, 1s);
  if (!r || r->timedOut || !r->status.success()) return "";
  std::string_view out = base::trimSpace(r->out);
  // With no white space in the output, find_first_of gives npos and substr takes the whole text.
  std::string_view word = out.substr(0, out.find_first_of(" \t\r\n"));
  if (!parseCodexReleaseVersion(word)) return "";
  return std::string(word);
}

// Returns exactly two elements, the flag and one comma-separated list, which callers append as
// they are.
std::vector<std::string> claudeKavrinoToolArgs(bool fileSync) {
  std::string list;
  auto add = [&](const char* name) {
    if (!list.empty()) list += ',';
    list += name;
  };
  for (const char* t : kProductTools) add(t);
  if (!fileSync)
    for (const char* t : kSourceControlTools) add(t);
  return {"--allowedTools", list};
}

std::string persistentSystemPromptPath(const std::string& claudeSessionID) {
  if (!isPlainIdentifier(claudeSessionID)) return "";
  return base::tempDir() + "/kavrino-system-prompt-persistent-" + claudeSessionID + ".txt";
}

namespace {

// Spawns the child and makes it the session's persistent child, with its two readers.
base::Status startPersistentChild(const ClaudeSessionPtr& sp, const base::SpawnOptions& opts) {
  // The caller must hold persistentLifecycleMu, because the failure path below uses the Locked
  // form of the kill.
  ClaudeSession& s = *sp;
  auto child = base::Process::spawn(opts);
  if (!child) return base::fail(base::Error(fmt::format("failed to start persistent claude: {}", child.error().text())));
  base::ProcessPtr p = *child;

  driverHooks().latencyMark(s, "MarkProcessStart", "");
  // Owned by the UniqueFd until it is released into the session below. From then on the session
  // owns the descriptor, and killPersistentProcessLocked closes it.
  base::UniqueFd in = p->takeStdin();
  {
    std::lock_guard lock(s.stdinMu);
    // A child that ended on its own left its input open here; it is replaced now.
    if (s.persistentStdin >= 0) ::close(s.persistentStdin);
    s.persistentStdin = in.release();
  }
  uint64_t generation;
  {
    std::lock_guard lock(s.mu);
    // The number is taken in the same locked step that publishes the child, so the readers started
    // below carry this child's own generation and can be told apart from those of an earlier or
    // later one.
    generation = ++s.persistentProcessGeneration;
    s.persistentCmd = p;
    s.persistentRunning = true;
  }
  {
    std::lock_guard lock(s.persistentCompletionMu);
    s.persistentWorkEventSinceLaunch = false;
  }
  KLOG_STDOUT("[PERSISTENT] Process started with PID: {} (generation={})", p->pid(), generation);
  // The child is already registered and running here, so a failure to start its readers goes
  // through the full kill, which also clears the registration, closes the input and deletes the
  // prompt file.
  if (auto r = startPersistentReaders(sp, p, p->takeStdout(), p->takeStderr(), generation); !r) {
    killPersistentProcessLocked(s);
    return base::fail(base::wrap(r.error(), "failed to start persistent claude"));
  }
  return {};
}

}  // namespace

// Collects all the differences instead of stopping at the first, so the log can name each one; an
// empty list means the running child can be kept. Model, effort level and MCP config count only
// when both sides have a value, whereas the API key, proxy flag, custom prompt and skills count on
// any difference, including a change to or from empty.
std::vector<std::string> persistentRestartReasons(
    const PersistentLaunchSettings& running, const PersistentLaunchSettings& wanted,
    const std::function<bool(const std::string&, const std::string&)>& sameUserMCPServers) {
  std::vector<std::string> reasons;
  // An empty wanted model expresses no preference: running "opus" with "" wanted gives no reason,
  // running "opus" with "sonnet" wanted does.
  if (!wanted.model.empty() && !running.model.empty() && wanted.model != running.model) {
    reasons.push_back(fmt::format("Model changed: {} -> {}, restarting", running.model, wanted.model));
  }
  if (wanted.apiKey != running.apiKey) reasons.push_back("API key changed, restarting (MCP config is immutable)");
  if (wanted.claudeAPIProxy != running.claudeAPIProxy) reasons.push_back("Claude API proxy flag changed, restarting");
  if (wanted.customPrompt != running.customPrompt) {
    reasons.push_back("Custom prompt changed, restarting (system prompt is immutable)");
  }
  if (wanted.skillsFingerprint != running.skillsFingerprint) {
    reasons.push_back("Skills changed, restarting (system prompt is immutable)");
  }
  // Two different paths are not a reason in themselves; the callback decides whether the user's
  // servers in the two configs are the same.
  if (!wanted.mcpConfigPath.empty() && !running.mcpConfigPath.empty() &&
      !sameUserMCPServers(running.mcpConfigPath, wanted.mcpConfigPath)) {
    reasons.push_back("MCP servers from Settings changed, restarting (MCP config is immutable)");
  }
  if (!wanted.reasoningLevel.empty() && !running.reasoningLevel.empty() &&
      wanted.reasoningLevel != running.reasoningLevel) {
    reasons.push_back(
        fmt::format("Effort level changed: {} -> {}, restarting", running.reasoningLevel, wanted.reasoningLevel));
  }
  return reasons;
}

// A version that cannot be compared gives ok false and counts as unsupported, so the empty result
// of a failed probe leaves the flag off. A version that compares equal to the minimum qualifies.
bool claudeCLISupportsPartialMessages(const std::string& version) {
  auto [order, ok] = compareCodexReleaseVersions(version, kPartialMessagesMinVersion);
  return ok && order >= 0;
}

// Depends on the plan alone, so whatever varies between launches has to be put into the plan
// first.
std::vector<std::string> persistentLaunchArgs(const PersistentLaunchPlan& plan) {
  std::vector<std::string> args = {"--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
                                   "--dangerously-skip-permissions"};
  if (plan.partialMessages) args.push_back("--include-partial-messages");
  args.insert(args.end(), {"--strict-mcp-config", "--setting-sources", ""});
  if (!plan.planMode) args.insert(args.end(), {"--disallowedTools", "EnterPlanMode,AskUserQuestion,ExitPlanMode"});
  // The returned list lives until the loop ends, so its strings can be moved out instead of
  // copied.
  for (auto& a : claudeKavrinoToolArgs(plan.fileSync)) args.push_back(std::move(a));
  if (!plan.model.empty()) args.insert(args.end(), {"--model", plan.model});
  // An empty name means the prompt file could not be written; the child then starts with the stock
  // line instead of not starting at all.
  if (!plan.systemPromptFile.empty()) {
    args.insert(args.end(), {"--system-prompt-file", plan.systemPromptFile});
  } else {
    args.insert(args.end(), {"--append-system-prompt", kFallbackSystemPrompt});
  }
  if (!plan.agentsJSON.empty()) args.insert(args.end(), {"--agents", plan.agentsJSON});
  // Both flags take the same id. Which one is used follows the session's history flag, copied into
  // the plan at launch.
  args.insert(args.end(), {plan.resume ? "--resume" : "--session-id", plan.claudeSession});
  if (!plan.mcpConfigPath.empty()) args.insert(args.end(), {"--mcp-config", plan.mcpConfigPath});
  return args;
}

// Success means that a fitting child is running: either the one found, left untouched, or a new
// one already registered with its readers. The launch lock is taken before the lifecycle lock, and
// both are held to the end, so a kill of this session waits until the launch has finished or given
// up.
base::Status ensurePersistentProcess(ClaudeSession& s, const std::string& mcpConfigPath, const std::string& model,
                                     const std::string& effortLevel) {
  ClaudeSessionPtr sp = s.shared_from_this();  // the reader tasks keep the session alive
  DriverHooks& hooks = driverHooks();
  std::shared_lock launchLock(claudeLaunchLock());
  std::lock_guard lifecycle(s.persistentLifecycleMu);
  // A killed turn starts nothing, and neither does a session that left the registry.
  if (auto killed = killedDuringTurn(s)) return base::fail(*killed);

  base::ProcessPtr cmd;
  bool running;
  std::string apiKey, customPrompt, projectDir;
  bool proxy;
  std::shared_ptr<extensions::userSkillSet> skills;
  {
    // Copied in one locked step so that the comparison, the prompt and the recorded settings all
    // work from the same values, even if the session's settings change during the launch.
    std::lock_guard lock(s.mu);
    cmd = s.persistentCmd;
    running = s.persistentRunning;
    apiKey = s.apiKey;
    proxy = s.claudeAPIProxyEnabled;
    customPrompt = s.customPrompt;
    projectDir = s.projectDir;
    skills = s.skillSet;
  }
  std::string skillsFingerprint = skills ? skillSetFingerprint(skills) : "";

  if (running && cmd) {
    // The settings the running child was started with, as recorded further down by the launch that
    // started it. They are read without s.mu; the lifecycle lock held here is what keeps another
    // launch from changing them.
    PersistentLaunchSettings launched{s.persistentModel,  s.persistentApiKey,  s.persistentClaudeAPIProxy,
                                      s.persistentPrompt, s.persistentSkillsFingerprint,
                                      s.persistentMCPPath, s.persistentReasoningLevel};
    PersistentLaunchSettings wanted{model, apiKey, proxy, customPrompt, skillsFingerprint, mcpConfigPath, effortLevel};
    std::vector<std::string> reasons = persistentRestartReasons(launched, wanted, hooks.sameUserMCPServers);
    for (const auto& reason : reasons) KLOG_STDOUT("[PERSISTENT] {}", reason);
    if (reasons.empty()) {
      KLOG_STDOUT("[PERSISTENT] Process already running (PID {}), config unchanged", cmd->pid());
      return {};
    }
    // The Locked form is needed because this function already holds the lifecycle lock, which
    // KillPersistentProcess would take a second time.
    killPersistentProcessLocked(s);
  }

  {
    std::lock_guard lock(s.mu);
    // InterruptPrompt raises this flag after ending the child; the launch that begins here takes
    // the request up.
    s.needsRestart = false;
  }
  s.resetPersistentStderr();
  // Runs before the plan copies claudeSession and hasHistory, so any change it makes to them
  // reaches the command line.
  preflightClaudeResume(s, "ensure_persistent_process", nullptr);

  auto findStart = std::chrono::steady_clock::now();
  auto binary = FindClaudeBinary();
  hooks.latencyMark(s, "SetFindBinaryDuration",
                    std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - findStart)
                                       .count()));
  // Checked after the latency mark, so a failed search is timed as well.
  if (!binary) return base::fail(binary.error());

  PersistentLaunchPlan plan;
  {
    std::lock_guard lock(s.mu);
    plan.claudeSession = s.claudeSession;
    plan.resume = s.hasHistory;
  }
  plan.partialMessages = claudeCLISupportsPartialMessages(claudeCLIVersionForLaunch(*binary));
  plan.planMode = hooks.isPlanModeEnabled();
  plan.fileSync = hooks.isFileSyncMode(projectDir);
  plan.model = model;
  plan.mcpConfigPath = mcpConfigPath;
  if (!model.empty()) {
    s.persistentModel = model;
    KLOG_STDOUT("[PERSISTENT] Model: {}", model);
  }

  // Recorded before the spawn for the next call to compare against. A launch that fails later
  // leaves them set, but they are compared only while a child is running.
  s.persistentApiKey = apiKey;
  s.persistentClaudeAPIProxy = proxy;
  s.persistentPrompt = customPrompt;
  s.persistentSkillsFingerprint = skillsFingerprint;
  s.persistentReasoningLevel = effortLevel;

  auto promptStart = std::chrono::steady_clock::now();
  // The fetch may take seconds; a kill meanwhile must not wait for it (the lifecycle lock
  // is held here, and the kill needs it).
  auto built = std::make_shared<std::string>();
  // The closure owns copies of its inputs and shares built, because after a kill this function
  // returns while the build may still be running. References to locals would dangle at that point.
  if (!awaitUnlessKilled(s, [build = hooks.BuildSystemPrompt, built, projectDir, apiKey, customPrompt, skills] {
        *built = build(projectDir, apiKey, customPrompt, skills);
      })) {
    KLOG_STDOUT("[PERSISTENT] Launch abandoned: the turn was stopped while the system prompt was being built");
    return base::fail(errClaudePromptInterrupted());
  }
  std::string systemPrompt = std::move(*built);
  hooks.latencyMark(s, "SetBuildSystemPromptDuration",
                    std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - promptStart)
                                       .count()));
  std::string promptPath = persistentSystemPromptPath(plan.claudeSession);
  // Stored before the file is written, so a later kill of this session's child knows which file to
  // delete.
  s.systemPromptFile = promptPath;
  if (auto w = writeSystemPromptFile(promptPath, systemPrompt); w) {
    // Set only after a complete write. Otherwise it stays empty and persistentLaunchArgs chooses
    // the stock prompt, so a failed write costs the prompt but not the launch.
    plan.systemPromptFile = promptPath;
  } else {
    KLOG_STDOUT("[PERSISTENT] Warning: Failed to write system prompt file: {}", w.error().text());
  }

  auto agentsStart = std::chrono::steady_clock::now();
  plan.agentsJSON = hooks.BuildAgentsJSON(apiKey);
  hooks.latencyMark(s, "SetBuildAgentsDuration",
                    std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - agentsStart)
                                       .count()));

  KLOG_STDOUT("[PERSISTENT] {}: {}", plan.resume ? "Resuming session" : "New session", plan.claudeSession);
  if (!mcpConfigPath.empty()) KLOG_STDOUT("[PERSISTENT] MCP config: {}", mcpConfigPath);
  std::vector<std::string> args = persistentLaunchArgs(plan);

  // By now no earlier child is registered as running, so its config can be retired. That is
  // skipped when the path stays the same, since the new child is about to be given that very path.
  if (!s.persistentMCPPath.empty() && s.persistentMCPPath != mcpConfigPath) hooks.retireMCPConfig(s.persistentMCPPath);
  // The hook needs the old path, the new path and the old release together and hands back the
  // release to keep. That is why persistentMCPPath is updated only afterwards.
  s.persistentMCPRelease = hooks.adoptPersistentMCPConfig(s.persistentMCPPath, mcpConfigPath, std::move(s.persistentMCPRelease));
  s.persistentMCPPath = mcpConfigPath;

  auto env = configureClaudeRuntimeEnv(base::env::environment(), effortLevel, proxy);
  // The managed install's own version record is not read here: no managed install yet.
  auto [childEnv, failures] = hooks.claudeUserMCPSecretEnv(std::move(env), mcpConfigPath, "");
  // Failures here do not stop the launch. They are appended to what is already pending on the
  // session, under s.mu.
  if (!failures.empty()) {
    std::lock_guard lock(s.mu);
    s.mcpStartupPending.insert(s.mcpStartupPending.end(), failures.begin(), failures.end());
  }
  logClaudeLaunch("PERSISTENT", *binary, args, projectDir, childEnv);

  // The last look before the child exists: a kill after it finds the child registered.
  if (auto killed = killedDuringTurn(s)) {
    // No child will read the prompt file any more, so it is deleted here rather than left until
    // the next kill.
    if (!promptPath.empty()) ::unlink(promptPath.c_str());
    return base::fail(*killed);
  }
  base::SpawnOptions opts;
  opts.path = *binary;
  opts.args = std::move(args);
  opts.env = std::move(childEnv);
  opts.dir = projectDir;
  return startPersistentChild(sp, opts);
}

// The caller must hold persistentLifecycleMu. It can be called with no child running: the
// termination is then skipped, while a leftover input descriptor and prompt file are still cleaned
// up.
void killPersistentProcessLocked(ClaudeSession& s, std::chrono::milliseconds grace) {
  KLOG("[PERSISTENT KILL] Killing persistent process");
  base::ProcessPtr cmd;
  {
    std::lock_guard lock(s.mu);
    // Taken out of the session under s.mu and terminated after the lock is released, so readers of
    // the session do not wait out the grace period. A second call finds no child and does not
    // terminate it again.
    cmd = std::move(s.persistentCmd);
    // Moves the number on even though no new child starts, so whatever still carries the old
    // generation no longer matches the session.
    ++s.persistentProcessGeneration;
    s.persistentCmd.reset();
    s.persistentRunning = false;
  }
  if (cmd) {
    KLOG("[PERSISTENT KILL] Target PID: {}", cmd->pid());
    (void)terminateProcessTree(cmd, "PERSISTENT KILL", grace);
  }
  {
    // Closing under stdinMu keeps a writer that holds the same lock from using a descriptor that
    // has been closed and perhaps handed out again. The -1 marks that there is none.
    std::lock_guard lock(s.stdinMu);
    if (s.persistentStdin >= 0) ::close(s.persistentStdin);
    s.persistentStdin = -1;
  }
  // Comes after the child has been ended, so the file is not taken from a CLI that is still
  // starting. The result is ignored because the file may already be gone.
  if (!s.systemPromptFile.empty()) ::unlink(s.systemPromptFile.c_str());
  KLOG("[PERSISTENT KILL] Done");
}

void KillPersistentProcess(ClaudeSession& s) {
  std::lock_guard lifecycle(s.persistentLifecycleMu);
  killPersistentProcessLocked(s);
}

// Stops the current turn in a fixed order: signal the stop, end the engine's processes, clear the
// running state, wake whoever waits on promptDone, and last drop the callback. The session itself
// stays usable, and for Claude it is marked for a restart.
void InterruptPrompt(ClaudeSession& s) {
  KLOG("[INTERRUPT] Interrupting current prompt (persistentRunning={})", s.IsPersistentRunning());
  KLOG("{}", s.signalInterrupted() ? "[INTERRUPT] Closed interrupted channel"
                                   : "[INTERRUPT] interrupted channel already closed");
  // Fired before any child is ended: a launch in progress either sees it or has its child
  // registered in time to be killed below.
  KLOG("{}", s.signalKilled() ? "[INTERRUPT] Closed killed channel to signal prompt stop"
                              : "[INTERRUPT] killed channel already closed");
  bool codex;
  {
    // The provider is read once and kept, so the whole stop follows one branch even if the
    // session's provider changes meanwhile.
    std::lock_guard lock(s.mu);
    codex = s.provider == "codex";
  }
  const char* engine = codex ? "codex" : "claude";
  if (!codex) {
    KLOG("[INTERRUPT] Stopping persistent Claude transport (needsRestart=true)");
    // Waits for the lifecycle lock, so a launch in progress finishes or gives up first. The stop
    // signal sent above is what lets that launch give up early.
    KillPersistentProcess(s);
    std::lock_guard lock(s.mu);
    s.needsRestart = true;
  }
  if (codex) {
    // Whoever takes the engine alone shuts it down, so a racing kill or restart never
    // runs its clean-up a second time.
    if (auto taken = s.takeCodexEngine(); taken.client) {
      // The interrupt is a bounded courtesy: after at most the limit, or on an error, which is
      // just logged, the engine is shut down all the same.
      if (auto r = taken.client->interruptActiveTurn(kCodexStopInterruptLimit); !r)
        KLOG("[INTERRUPT] codex turn/interrupt failed: {}", r.error().text());
      taken.client->shutdown();
      if (taken.cleanup) taken.cleanup();
    }
    driverHooks().interruptCodex(s);
  }
  if (auto legacy = s.sessionLegacyProcess()) {
    KLOG("[INTERRUPT] {}: killing active process PID {}", engine, legacy->pid());
    (void)killProcessTreeOnce(legacy, "INTERRUPT");
  }
  {
    std::lock_guard lock(s.mu);
    s.running = false;
  }
  std::shared_ptr<base::Channel<bool>> done;
  {
    std::lock_guard lock(s.mu);
    // The channel pointer is copied under the lock and signalled outside it, so the waiter that
    // wakes up can take s.mu at once.
    done = s.promptDone;
  }
  // trySend does not block, so a channel that already holds a signal, or that nobody is reading,
  // cannot hang the stop.
  if (done && done->trySend(true)) KLOG("[INTERRUPT] Signaled promptDone");
  else KLOG("[INTERRUPT] promptDone already signaled or nil");
  {
    std::lock_guard lock(s.callbackMu);
    // Cleared after the processes were ended, so output that arrives late finds no callback to go
    // to. The generation and model belong to that callback and are reset in the same locked step.
    s.currentCallback = nullptr;
    s.currentCallbackProcessGeneration = 0;
    s.currentPromptModel.clear();
  }
  std::lock_guard lock(s.mu);
  s.lastEventUUID.clear();
}

// Ends the processes of both engines, whichever the session uses now, since a child of the other
// may remain. With keepMCPConfigs the processes go but the config paths and their releases stay
// with the session for a later launch.
void teardownSessionProcesses(ClaudeSession& s, bool keepMCPConfigs) {
  DriverHooks& hooks = driverHooks();
  {
    std::lock_guard lifecycle(s.persistentLifecycleMu);
    // A session leaving for good lets its CLI exit on its own; a user stop never comes here.
    killPersistentProcessLocked(s, s.isRetired() ? kRetiredChildGrace : std::chrono::milliseconds::zero());
    // Done inside the lifecycle lock, because a launch reads and replaces the same path and
    // release under it.
    if (!keepMCPConfigs && !s.persistentMCPPath.empty()) {
      hooks.dropPersistentMCPConfig(s.persistentMCPPath, std::move(s.persistentMCPRelease));
      // A moved-from std::function has an unspecified value, so it is emptied explicitly and the
      // old release cannot run twice.
      s.persistentMCPRelease = nullptr;
      s.persistentMCPPath.clear();
    }
  }
  if (auto taken = s.takeCodexEngine(); taken.client) {
    taken.client->shutdown();
    if (taken.cleanup) taken.cleanup();
  }
  // App-servers still in their handshake: their launch sees the new generation and gives
  // up, but the process it started is ended here.
  for (const auto& launching : takeCodexLaunches(s)) {
    KLOG("[KILL_PROCESS] Ending Codex app-server still starting PID: {}", launching->enginePID());
    launching->shutdown();
  }
  hooks.teardownCodex(s, keepMCPConfigs);
  if (!keepMCPConfigs) {
    std::string codexPath;
    std::function<void()> codexRelease;
    {
      // Path and release are moved out in one locked step and the hook is called after the lock is
      // gone, so a concurrent teardown finds them empty and does not drop them again.
      std::lock_guard lock(s.mu);
      codexPath = std::move(s.codexPersistentMCPPath);
      codexRelease = std::move(s.codexPersistentMCPRelease);
      s.codexPersistentMCPPath.clear();
      s.codexPersistentMCPRelease = nullptr;
    }
    // Either one is enough: a release without a path still has to be handed over, or it would be
    // lost with the local variable.
    if (!codexPath.empty() || codexRelease) hooks.dropPersistentMCPConfig(codexPath, std::move(codexRelease));
    hooks.pruneMCPConfigs(s);
  }
  if (auto legacy = s.sessionLegacyProcess()) {
    KLOG("[KILL_PROCESS] Killing legacy process PID: {}", legacy->pid());
    (void)killProcessTreeOnce(legacy, "KILL_PROCESS");
    // Cleared only when there was a legacy process to kill; without one this function leaves
    // running as it was.
    std::lock_guard lock(s.mu);
    s.running = false;
  }
}

}  // namespace kavrino::claude
