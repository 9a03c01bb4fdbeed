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
#include <utility>

#include "base/env.h"
#include "base/fs.h"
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
#include "claude/oneshot_rules.h"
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

std::string tempFolder() {
  std::string dir = base::env::get("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// The system prompt holds the product's instructions and the user's custom prompt: it is
// written for this user alone, and a name someone else placed (a link, a fifo, a file of
// another account in a shared folder) is replaced or refused, never written through.
bool writePrivateFile(const std::string& path, const std::string& text) {
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.syncData = false;
  return base::atomicWriteFile(path, text, opts).has_value();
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

desktopwire::StreamMessage messageWith(const std::string& type, const std::string& text) {
  desktopwire::StreamMessage m;
  m.Type = type;
  m.Content = "{\"message\":" + base::jsonQuote(text) + "}";
  return m;
}

// Reads the process's standard error to its end: every line is logged (redacted) and kept
// for the end of the run, a stalled stream is recorded as the run's error, and the lines the
// user should see are forwarded.
void readOneShotErrors(ClaudeSession& s, RunShared& shared, const StreamCallback& callback, base::UniqueFd fd) {
  base::LineReader reader(std::move(fd), kErrorBuffer, kMaxLine);
  std::string line;
  while (true) {
    auto more = reader.next(line);
    if (!more) {
      KLOG_STDOUT("[Claude stderr] Scanner error: {}", more.error().text());
      KLOG("[Claude] Stderr scanner error: {}", more.error().text());
      return;
    }
    if (!*more) return;
    std::string redacted = redactPersistentStderrLine(s, line);
    KLOG_STDOUT("[Claude stderr] {}", redacted);
    {
      std::lock_guard l(shared.mu);
      shared.stderrLines.push_back(redacted);
    }
    if (isClaudeStreamIdlePartialResponseText(redacted)) {
      shared.recordFirstError(errClaudeStreamIdle());
    } else if (shouldForwardClaudeStderrToUI(redacted) && callback) {
      callback(messageWith("error", redacted));
    }
  }
}

// The steps of one run, in order: launch the process, start the tasks that serve its input
// and standard error, read its output on the caller's task, then settle its end. A step
// that ends the run early returns the run's result.
class oneShotRun {
 public:
  oneShotRun(ClaudeSession& s, const std::string& prompt, const std::vector<desktopwire::PromptImage>& images,
             const std::string& mcpConfigPath, bool contextReconstruction, const std::string& model,
             const std::string& effort, const StreamCallback& callback)
      : s_(s),
        hooks_(driverHooks()),
        prompt_(prompt),
        images_(images),
        mcpConfigPath_(mcpConfigPath),
        contextReconstruction_(contextReconstruction),
        model_(model),
        effort_(effort),
        callback_(callback) {}
  ~oneShotRun() {
    // The prompt file name is fixed for the conversation and removed on every way out.
    if (!promptFile_.empty()) ::unlink(promptFile_.c_str());
  }
  oneShotRun(const oneShotRun&) = delete;
  oneShotRun& operator=(const oneShotRun&) = delete;

  std::optional<OneShotResult> launch();
  std::optional<OneShotResult> startTasks();
  void readOutput();
  OneShotResult finish();

 private:
  std::optional<OneShotResult> buildLaunch(OneShotLaunch& l);
  // A child whose streams nobody serves would block: it is ended and the run fails.
  OneShotResult abandon(const base::Error& err);

  ClaudeSession& s_;
  DriverHooks& hooks_;
  const std::string& prompt_;
  const std::vector<desktopwire::PromptImage>& images_;
  const std::string& mcpConfigPath_;
  const bool contextReconstruction_;
  const std::string& model_;
  const std::string& effort_;
  const StreamCallback& callback_;

  std::string textToSend_;
  std::string promptFile_;
  std::string claudeSession_;
  base::ProcessPtr child_;
  std::shared_ptr<RunShared> shared_ = std::make_shared<RunShared>();
  std::thread input_;
  std::thread errors_;
  std::shared_ptr<ClaudeSession> owner_;
  std::future<void> errorsEnded_;
  OneShotRunState state_;
  bool sawOutput_ = false;
};

// The command line's parts, read under the chat's lock with the hooks' effects in their
// order: the agents, then a new conversation's system prompt (written to its file) or a
// resumed conversation's rewind point, which is used once.
std::optional<OneShotResult> oneShotRun::buildLaunch(OneShotLaunch& l) {
  l.planMode = hooks_.isPlanModeEnabled();
  l.toolArgs = claudeKavrinoToolArgs(hooks_.isFileSyncMode(s_.projectDir));
  l.model = model_;
  if (!model_.empty()) KLOG_STDOUT("Using model: {}", model_);
  l.agentsJSON = hooks_.BuildAgentsJSON(s_.apiKey);
  if (!l.agentsJSON.empty()) KLOG_STDOUT("Agents JSON length: {} chars", l.agentsJSON.size());
  promptFile_ = tempFolder() + "/kavrino-system-prompt-" + base::sanitizeFileComponent(s_.claudeSession) + ".txt";
  l.claudeSession = s_.claudeSession;
  l.newConversation = !s_.hasHistory || contextReconstruction_;
  if (l.newConversation) {
    auto built = std::make_shared<std::string>();
    if (!awaitUnlessKilled(s_, [build = hooks_.BuildSystemPrompt, built, dir = s_.projectDir, key = s_.apiKey,
                                custom = s_.customPrompt, skills = s_.skillSet] { *built = build(dir, key, custom, skills); })) {
      KLOG_STDOUT("Launch abandoned: the turn was stopped while the system prompt was being built");
      return OneShotResult{errClaudePromptInterrupted(), false};
    }
    if (writePrivateFile(promptFile_, *built)) {
      l.systemPromptFile = promptFile_;
    } else {
      KLOG_STDOUT("Warning: Failed to write temp system prompt file: {}", std::strerror(errno));
    }
    KLOG_STDOUT("New session: {} (contextReconstruction={})", s_.claudeSession, contextReconstruction_);
  } else {
    if (!s_.resumeSessionAt.empty()) {
      KLOG_STDOUT("Resuming session at UUID: {}", s_.resumeSessionAt);
      l.resumeAt = std::exchange(s_.resumeSessionAt, std::string());  // a rewind point is used once
    }
    KLOG_STDOUT("Resuming session: {}", s_.claudeSession);
  }
  l.mcpConfigPath = mcpConfigPath_;
  if (!mcpConfigPath_.empty()) KLOG_STDOUT("MCP config: {}", mcpConfigPath_);
  return std::nullopt;
}

// Starts the process under the launch lock and the chat's lock, held until the child is
// registered: a kill either is seen before the start or finds the child in cmd.
std::optional<OneShotResult> oneShotRun::launch() {
  std::shared_lock launchLock(claudeLaunchLock());
  std::unique_lock lock(s_.mu);
  // The turn's owner armed the kill signal; a kill before this point starts nothing.
  if (auto killed = killedDuringTurn(s_)) return OneShotResult{*killed, false};

  auto binary = FindClaudeBinary();
  if (!binary) return OneShotResult{binary.error(), false};

  textToSend_ = prompt_;
  if (contextReconstruction_ && !s_.contextMessages.empty()) {
    textToSend_ = buildContextPrompt(s_, prompt_);
    KLOG_STDOUT("Using context reconstruction, prompt expanded from {} to {} chars", prompt_.size(),
                textToSend_.size());
  }
  OneShotLaunch l;
  if (auto stopped = buildLaunch(l)) return stopped;
  std::vector<std::string> args = claudeOneShotArgs(l);

  auto env = configureClaudeRuntimeEnv(base::env::environment(), effort_, s_.claudeAPIProxyEnabled);
  auto [childEnv, mcpFailures] = hooks_.claudeUserMCPSecretEnv(std::move(env), mcpConfigPath_, "");
  logClaudeLaunch("LEGACY", *binary, args, s_.projectDir, childEnv);

  base::SpawnOptions opts;
  opts.path = *binary;
  opts.args = args;
  opts.env = std::move(childEnv);
  opts.dir = s_.projectDir;
  if (auto killed = killedDuringTurn(s_)) return OneShotResult{*killed, false};
  auto spawned = base::Process::spawn(opts);
  if (!spawned) return OneShotResult{base::Error(fmt::format("failed to start claude: {}", spawned.error().text())), false};
  child_ = *spawned;
  s_.cmd = child_;
  s_.running = true;
  s_.mcpStartupPending.insert(s_.mcpStartupPending.end(), mcpFailures.begin(), mcpFailures.end());
  claudeSession_ = s_.claudeSession;
  const int64_t messageIndex = s_.messageIndex;
  const std::string lastUUID = s_.lastEventUUID;
  hooks_.latencyMark(s_, "MarkProcessStart", "");
  KLOG_STDOUT("Claude process started with PID: {}", child_->pid());
  launchLock.unlock();
  lock.unlock();

  if (!lastUUID.empty()) {
    s_.turnCheckpoints[messageIndex] = lastUUID;
    KLOG_STDOUT("[CHECKPOINT] Recorded turn checkpoint: messageIndex={}, uuid={}", messageIndex, lastUUID);
  }
  if (s_.history) s_.history->Append(userTextEntry(formatPromptForHistory(prompt_, images_)));
  return std::nullopt;
}

OneShotResult oneShotRun::abandon(const base::Error& err) {
  (void)killProcessTreeOnce(child_, "ONESHOT");
  (void)child_->wait();
  std::lock_guard l(s_.mu);
  s_.running = false;
  return {base::wrap(err, "failed to start claude"), false};
}

// The prompt goes in as one user message and the input closes; standard error is read
// line by line, forwarding what the user should see and recording a stalled stream.
std::optional<OneShotResult> oneShotRun::startTasks() {
  auto inputStart = base::startThread(
      "claude prompt writer",
      [&s = s_, &hooks = hooks_, fd = child_->takeStdin(),
       line = base::dumpJsonSorted(buildPromptInputMessage(textToSend_, images_, claudeSession_)) + "\n"]() mutable {
        hooks.latencyMark(s, "MarkStdinWriteStart", "");
        auto [written, err] = writeAllToClaudeStdinCount(fdChildWriter(fd.get()), line);
        hooks.latencyMark(s, "MarkStdinWritten", "");
        if (err) KLOG_STDOUT("[STREAM-JSON] Failed to write prompt payload: {}", err->text());
        fd.reset();
      });
  if (!inputStart) return abandon(inputStart.error());
  input_ = std::move(*inputStart);
  // The error task may outlive the run (a leftover grandchild can hold the stream open),
  // so it owns what it touches.
  owner_ = s_.weak_from_this().lock();
  auto errorsDone = std::make_shared<std::promise<void>>();
  errorsEnded_ = errorsDone->get_future();
  auto errorsStart = base::startThread("claude error reader", [&s = s_, owner = owner_, shared = shared_,
                                                               callback = callback_, errorsDone,
                                                               fd = child_->takeStderr()]() mutable {
    readOneShotErrors(s, *shared, callback, std::move(fd));
    errorsDone->set_value();
  });
  if (!errorsStart) {
    auto r = abandon(errorsStart.error());
    input_.join();
    return r;
  }
  errors_ = std::move(*errorsStart);
  return std::nullopt;
}

// Every output line goes through the interpreter until the output ends, the chat is
// stopped or the stream goes idle after a partial response.
void oneShotRun::readOutput() {
  base::LineReader reader(child_->takeStdout(), kOutputBuffer, kMaxLine);
  std::string line;
  while (true) {
    auto more = reader.next(line);
    if (!more) {
      // An overlong line stops the reading; the process must not be left writing into
      // a pipe nobody drains.
      KLOG_STDOUT("Scanner error: {}", more.error().text());
      KLOG("[Claude] Output scanner error: {}", more.error().text());
      (void)killProcessTreeOnce(child_, "ONESHOT");
      break;
    }
    if (!*more) break;
    if (s_.isKilled()) {
      KLOG_STDOUT("[SCANNER] Kill signal received, stopping event processing");
      break;
    }
    if (line.empty()) continue;
    if (!sawOutput_) {
      sawOutput_ = true;
      std::lock_guard l(s_.mu);
      s_.hasHistory = true;  // the conversation now exists in Claude Code
    }
    if (processOneShotStreamLine(s_, line, model_, mcpConfigPath_, state_, callback_)) {
      shared_->recordFirstError(errClaudeStreamIdle());
      (void)killProcessTreeOnce(child_, "ONESHOT");
      break;
    }
  }
}

// Waits for the process and its tasks, then gives the run's result; a finished run ends
// with the fallback text when nothing reached the user, and "done".
OneShotResult oneShotRun::finish() {
  OneShotEnd end;
  end.killed = s_.isKilled();
  if (end.killed) {
    KLOG_STDOUT("[KILLED] Session was killed, skipping normal completion");
    (void)killProcessTreeOnce(child_, "ONESHOT");
  }
  auto status = child_->wait();
  if (status && !status->success()) {
    end.exitCode = status->signal != 0 ? -1 : status->code;
    KLOG_STDOUT("Claude process exited with error: {} (exit code: {})", status->text(), end.exitCode);
  } else {
    KLOG_STDOUT("Claude process completed successfully");
  }
  input_.join();
  // The lines collected by now are the ones the end of the run examines; the task is not
  // waited for beyond a short grace.
  if (!owner_ || errorsEnded_.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    errors_.join();
  } else {
    errors_.detach();
  }
  {
    std::lock_guard l(s_.mu);
    s_.running = false;
    end.hasHistory = s_.hasHistory;
  }
  {
    std::lock_guard l(shared_->mu);
    end.firstError = shared_->firstError;
    end.stderrLines = shared_->stderrLines;
  }
  end.sawOutput = sawOutput_;
  end.answered = !state_.lastTextResponse.empty();
  OneShotVerdict verdict = oneShotVerdict(end);
  if (verdict.note) KLOG_STDOUT("{}", verdict.note);
  if (verdict.failure) return *verdict.failure;

  {
    std::lock_guard l(s_.mu);
    s_.hasHistory = true;
  }
  bool planSent = currentInterpreterHooks()->flushNativePlanReview(s_, callback_);
  if (callback_) {
    if (auto text = oneShotFallbackText(planSent || state_.agentOutputSent, state_.lastTextResponse)) {
      if (!state_.lastTextResponse.empty()) {
        KLOG_STDOUT("[FALLBACK] No agent_text detected - auto-emitting text response ({} chars)", text->size());
      } else {
        KLOG_STDOUT("[FALLBACK] WARNING: No text response captured! Check event parsing.");
      }
      callback_(messageWith("emit", *text));
    }
    callback_(desktopwire::StreamMessage{.Type = "done"});
  }
  return {};
}

}  // namespace

OneShotResult runPromptInternal(ClaudeSession& s, const std::string& prompt,
                                const std::vector<desktopwire::PromptImage>& images, const std::string& mcpConfigPath,
                                bool contextReconstruction, const std::string& model, const std::string& effort,
                                const StreamCallback& callback) {
  // A question or plan left open by an earlier turn does not belong to this one.
  if (auto reset = planModeHooks().resetInteractiveToolTracking) reset(s);
  oneShotRun run(s, prompt, images, mcpConfigPath, contextReconstruction, model, effort, callback);
  if (auto early = run.launch()) return *early;
  if (auto early = run.startTasks()) return *early;
  run.readOutput();
  return run.finish();
}

}  // namespace kavrino::claude
