#include "claude/oneshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "claude/child_env.h"
#include "claude/driver_hooks.h"
#include "claude/engine_stop.h"
#include "claude/errors.h"
#include "session/history.h"
#include "claude/interpreter_hooks.h"
#include "claude/oneshot_interpreter.h"
#include "claude/persistent_process.h"
#include "claude/reconstruction.h"
#include "claude/stdin_writer.h"
#include "claude/run_prompt.h"
#include "claude/stream_readers.h"
#include "claude/turn_guard.h"
#include "claude/watchdog.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::StreamCallback;
using session::userTextEntry;

namespace {

constexpr size_t kOutputBuffer = 256 << 10;
constexpr size_t kErrorBuffer = 64 << 10;
constexpr size_t kMaxLine = 64 << 20;
constexpr const char* kOneshotFallbackSystemPrompt = "You are Kavrino, a Roblox development assistant.";
constexpr const char* kNoResponseText = "I processed your request but no response text was captured. Please try again.";
constexpr size_t kStderrTailLines = 20;

base::Error promptInterrupted() { return base::Error("claude prompt interrupted", "claude_prompt_interrupted"); }

std::string tempFolder() {
  std::string dir = base::env::get("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

bool writePrivateFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

// What the run's three tasks share: the first error and the standard-error lines.
struct RunShared {
  std::mutex mu;
  std::optional<base::Error> firstError;  // guarded by mu
  std::vector<std::string> stderrLines;   // guarded by mu

  void recordFirstError(const base::Error& e) {
    std::lock_guard lock(mu);
    if (!firstError) firstError = e;
  }
};

std::string joined(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += sep;
    out += l;
  }
  return out;
}

desktopwire::StreamMessage messageWith(const std::string& type, const std::string& text) {
  desktopwire::StreamMessage m;
  m.Type = type;
  m.Content = "{\"message\":" + base::jsonQuote(text) + "}";
  return m;
}

}  // namespace

OneShotResult runPromptInternal(ClaudeSession& s, const std::string& prompt,
                                const std::vector<desktopwire::PromptImage>& images, const std::string& mcpConfigPath,
                                bool contextReconstruction, const std::string& model, const std::string& effort,
                                const StreamCallback& callback) {
  DriverHooks& hooks = driverHooks();
  // A question or plan left open by an earlier turn does not belong to this one.
  if (auto reset = planModeHooks().resetInteractiveToolTracking) reset(s);
  std::shared_lock launchLock(claudeLaunchLock());
  std::unique_lock lock(s.mu);
  // The turn's owner armed the kill signal; a kill before this point starts nothing.
  if (auto killed = killedDuringTurn(s)) return {*killed, false};

  auto binary = FindClaudeBinary();
  if (!binary) return {binary.error(), false};

  std::string textToSend = prompt;
  if (contextReconstruction && !s.contextMessages.empty()) {
    textToSend = buildContextPrompt(s, prompt);
    KLOG_STDOUT("Using context reconstruction, prompt expanded from {} to {} chars", prompt.size(), textToSend.size());
  }

  std::vector<std::string> args = {"--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions",
                                   "--strict-mcp-config", "--setting-sources", ""};
  if (!hooks.isPlanModeEnabled()) args.insert(args.end(), {"--disallowedTools", "EnterPlanMode,AskUserQuestion,ExitPlanMode"});
  for (auto& a : claudeKavrinoToolArgs(hooks.isFileSyncMode(s.projectDir))) args.push_back(std::move(a));
  if (!model.empty()) {
    args.insert(args.end(), {"--model", model});
    KLOG_STDOUT("Using model: {}", model);
  }
  std::string agents = hooks.BuildAgentsJSON(s.apiKey);
  if (!agents.empty()) {
    KLOG_STDOUT("Agents JSON length: {} chars", agents.size());
    args.insert(args.end(), {"--agents", agents});
  }
  // The prompt file name is fixed for the conversation and removed on every way out.
  std::string promptFile = tempFolder() + "/kavrino-system-prompt-" + base::sanitizeFileComponent(s.claudeSession) + ".txt";
  struct RemoveOnReturn {
    std::string path;
    ~RemoveOnReturn() { ::unlink(path.c_str()); }
  } removePromptFile{promptFile};
  bool newConversation = !s.hasHistory || contextReconstruction;
  if (newConversation) {
    auto built = std::make_shared<std::string>();
    if (!awaitUnlessKilled(s, [build = hooks.BuildSystemPrompt, built, dir = s.projectDir, key = s.apiKey,
                               custom = s.customPrompt, skills = s.skillSet] { *built = build(dir, key, custom, skills); })) {
      KLOG_STDOUT("Launch abandoned: the turn was stopped while the system prompt was being built");
      return {errClaudePromptInterrupted(), false};
    }
    std::string systemPrompt = std::move(*built);
    if (writePrivateFile(promptFile, systemPrompt)) {
      args.insert(args.end(), {"--system-prompt-file", promptFile});
    } else {
      KLOG_STDOUT("Warning: Failed to write temp system prompt file: {}", std::strerror(errno));
      args.insert(args.end(), {"--append-system-prompt", kOneshotFallbackSystemPrompt});
    }
    args.insert(args.end(), {"--session-id", s.claudeSession});
    KLOG_STDOUT("New session: {} (contextReconstruction={})", s.claudeSession, contextReconstruction);
  } else {
    args.insert(args.end(), {"--resume", s.claudeSession});
    if (!s.resumeSessionAt.empty()) {
      KLOG_STDOUT("Resuming session at UUID: {}", s.resumeSessionAt);
      args.insert(args.end(), {"--resume-session-at", s.resumeSessionAt});
      s.resumeSessionAt.clear();  // a rewind point is used once
    }
    KLOG_STDOUT("Resuming session: {}", s.claudeSession);
  }
  if (!mcpConfigPath.empty()) {
    args.insert(args.end(), {"--mcp-config", mcpConfigPath});
    KLOG_STDOUT("MCP config: {}", mcpConfigPath);
  }
  args.insert(args.end(), {"--input-format", "stream-json"});

  auto env = configureClaudeRuntimeEnv(base::env::environment(), effort, s.claudeAPIProxyEnabled);
  auto [childEnv, mcpFailures] = hooks.claudeUserMCPSecretEnv(std::move(env), mcpConfigPath, "");
  logClaudeLaunch("LEGACY", *binary, args, s.projectDir, childEnv);

  base::SpawnOptions opts;
  opts.path = *binary;
  opts.args = args;
  opts.env = std::move(childEnv);
  opts.dir = s.projectDir;
  // mu is held from here until the child is registered: a kill either is seen now or
  // finds the child in cmd.
  if (auto killed = killedDuringTurn(s)) return {*killed, false};
  auto spawned = base::Process::spawn(opts);
  if (!spawned) return {base::Error(fmt::format("failed to start claude: {}", spawned.error().text())), false};
  base::ProcessPtr child = *spawned;
  s.cmd = child;
  s.running = true;
  s.mcpStartupPending.insert(s.mcpStartupPending.end(), mcpFailures.begin(), mcpFailures.end());
  std::string claudeSession = s.claudeSession;
  int64_t messageIndex = s.messageIndex;
  std::string lastUUID = s.lastEventUUID;
  hooks.latencyMark(s, "MarkProcessStart", "");
  KLOG_STDOUT("Claude process started with PID: {}", child->pid());
  launchLock.unlock();
  lock.unlock();

  if (!lastUUID.empty()) {
    s.turnCheckpoints[messageIndex] = lastUUID;
    KLOG_STDOUT("[CHECKPOINT] Recorded turn checkpoint: messageIndex={}, uuid={}", messageIndex, lastUUID);
  }
  if (s.history) s.history->Append(userTextEntry(formatPromptForHistory(prompt, images)));

  auto shared = std::make_shared<RunShared>();
  auto inputStart = base::startThread("claude prompt writer", [&s, &hooks, fd = child->takeStdin(),
                     line = base::dumpJsonSorted(buildPromptInputMessage(textToSend, images, claudeSession)) + "\n"]() mutable {
    hooks.latencyMark(s, "MarkStdinWriteStart", "");
    auto [written, err] = writeAllToClaudeStdinCount(fdChildWriter(fd.get()), line);
    hooks.latencyMark(s, "MarkStdinWritten", "");
    if (err) KLOG_STDOUT("[STREAM-JSON] Failed to write prompt payload: {}", err->text());
    fd.reset();
  });
  // A child whose streams nobody serves would block: it is ended and the run fails.
  auto abandon = [&](const base::Error& err) -> OneShotResult {
    (void)killProcessTreeOnce(child, "ONESHOT");
    (void)child->wait();
    std::lock_guard l(s.mu);
    s.running = false;
    return {base::wrap(err, "failed to start claude"), false};
  };
  if (!inputStart) return abandon(inputStart.error());
  std::thread input = std::move(*inputStart);
  // The error task may outlive the run (a leftover grandchild can hold the stream open),
  // so it owns what it touches.
  auto owner = s.weak_from_this().lock();
  auto errorsDone = std::make_shared<std::promise<void>>();
  auto errorsEnded = errorsDone->get_future();
  auto errorsStart = base::startThread("claude error reader", [&s, owner, shared, callback, errorsDone,
                                                               fd = child->takeStderr()]() mutable {
    base::LineReader reader(std::move(fd), kErrorBuffer, kMaxLine);
    std::string line;
    while (true) {
      auto more = reader.next(line);
      if (!more) {
        KLOG_STDOUT("[Claude stderr] Scanner error: {}", more.error().text());
        KLOG("[Claude] Stderr scanner error: {}", more.error().text());
        break;
      }
      if (!*more) break;
      std::string redacted = redactPersistentStderrLine(s, line);
      KLOG_STDOUT("[Claude stderr] {}", redacted);
      {
        std::lock_guard l(shared->mu);
        shared->stderrLines.push_back(redacted);
      }
      if (isClaudeStreamIdlePartialResponseText(redacted)) {
        shared->recordFirstError(errClaudeStreamIdle());
      } else if (shouldForwardClaudeStderrToUI(redacted) && callback) {
        callback(messageWith("error", redacted));
      }
    }
    errorsDone->set_value();
  });
  if (!errorsStart) {
    auto r = abandon(errorsStart.error());
    input.join();
    return r;
  }
  std::thread errors = std::move(*errorsStart);

  OneShotRunState state;
  bool sawOutput = false;
  {
    base::LineReader reader(child->takeStdout(), kOutputBuffer, kMaxLine);
    std::string line;
    while (true) {
      auto more = reader.next(line);
      if (!more) {
        // An overlong line stops the reading; the process must not be left writing into
        // a pipe nobody drains.
        KLOG_STDOUT("Scanner error: {}", more.error().text());
        KLOG("[Claude] Output scanner error: {}", more.error().text());
        (void)killProcessTreeOnce(child, "ONESHOT");
        break;
      }
      if (!*more) break;
      if (s.isKilled()) {
        KLOG_STDOUT("[SCANNER] Kill signal received, stopping event processing");
        break;
      }
      if (line.empty()) continue;
      if (!sawOutput) {
        sawOutput = true;
        std::lock_guard l(s.mu);
        s.hasHistory = true;  // the conversation now exists in Claude Code
      }
      if (processOneShotStreamLine(s, line, model, mcpConfigPath, state, callback)) {
        shared->recordFirstError(errClaudeStreamIdle());
        (void)killProcessTreeOnce(child, "ONESHOT");
        break;
      }
    }
  }

  bool killed = s.isKilled();
  if (killed) {
    KLOG_STDOUT("[KILLED] Session was killed, skipping normal completion");
    (void)killProcessTreeOnce(child, "ONESHOT");
  }
  int exitCode = 0;
  auto status = child->wait();
  if (status && !status->success()) {
    exitCode = status->signal != 0 ? -1 : status->code;
    KLOG_STDOUT("Claude process exited with error: {} (exit code: {})", status->text(), exitCode);
  } else {
    KLOG_STDOUT("Claude process completed successfully");
  }
  input.join();
  // The lines collected by now are the ones the end of the run examines; the task is not
  // waited for beyond a short grace.
  if (!owner || errorsEnded.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    errors.join();
  } else {
    errors.detach();
  }
  {
    std::lock_guard l(s.mu);
    s.running = false;
  }
  if (killed) {
    KLOG_STDOUT("[KILLED] Returning early, no done message sent");
    return {promptInterrupted(), false};
  }
  std::vector<std::string> stderrLines;
  {
    std::lock_guard l(shared->mu);
    if (shared->firstError) return {*shared->firstError, false};
    stderrLines = shared->stderrLines;
  }
  bool hasHistory;
  {
    std::lock_guard l(s.mu);
    hasHistory = s.hasHistory;
  }
  if (exitCode != 0 && hasHistory) {
    if (isClaudeSessionErrorText(base::toLowerAscii(joined(stderrLines, " ")))) {
      KLOG_STDOUT("[SESSION ERROR] Detected session-related Claude CLI failure");
      return {base::Error(fmt::format("session resume failed (exit code {})", exitCode)), true};
    }
    if (state.lastTextResponse.empty()) {
      KLOG_STDOUT("[SESSION ERROR] Process failed with no output, treating as potential session error");
      return {base::Error(fmt::format("session resume failed (exit code {})", exitCode)), true};
    }
  }
  if (exitCode != 0) {
    std::string errText(base::trimSpace(joined(stderrLines, "\n")));
    if (isClaudeOpus1MUnavailableText(errText)) {
      return {base::Error(fmt::format("claude opus[1m] unavailable: {}", errText)), false};
    }
    if (!sawOutput) {
      // A process that failed before writing anything did not answer: a "done" here
      // would report the failure as a finished turn.
      std::vector<std::string> tail(
          stderrLines.end() - static_cast<std::ptrdiff_t>(std::min(stderrLines.size(), kStderrTailLines)),
          stderrLines.end());
      std::string detail = joined(tail, "\n");
      return {base::Error(detail.empty() ? fmt::format("claude exited with status {} and no output", exitCode)
                                         : fmt::format("claude exited with status {}: {}", exitCode, detail)),
              false};
    }
  }
  {
    std::lock_guard l(s.mu);
    s.hasHistory = true;
  }
  bool planSent = currentInterpreterHooks()->flushNativePlanReview(s, callback);
  if (!planSent && !state.agentOutputSent && callback) {
    if (!state.lastTextResponse.empty()) {
      KLOG_STDOUT("[FALLBACK] No agent_text detected - auto-emitting text response ({} chars)",
                  state.lastTextResponse.size());
      callback(messageWith("emit", state.lastTextResponse));
    } else {
      KLOG_STDOUT("[FALLBACK] WARNING: No text response captured! Check event parsing.");
      callback(messageWith("emit", kNoResponseText));
    }
  }
  if (callback) callback(desktopwire::StreamMessage{.Type = "done"});
  return {};
}

}  // namespace kavrino::claude
