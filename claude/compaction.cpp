/*
 * Shortens a chat's conversation with one run of the CLI's compact command and trims the stored
 * history instead when that run fails or proves nothing. runCompactWithModel drives it: it stops
 * the persistent child, runs the resume preflight, then acts on the three answers of
 * runCompactCommand: boundary seen, clean exit without one, or error. An error about an unknown
 * conversation leads to a fresh start; the other errors and a missing boundary go to
 * applyCompactFallback. The conversation id, the history flag and the registered child are read
 * and written here under s.mu.
 */
#include "claude/compaction.h"

#include <fmt/format.h>

#include <csignal>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "claude/child_env.h"
#include "claude/engine_stop.h"
#include "claude/errors.h"
#include "claude/persistent_process.h"
#include "claude/stream_readers.h"
#include "claude/transcript.h"
#include "session/claude_uuid.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ResetClaudeUUID;
using session::StreamCallback;

namespace {

constexpr size_t kCompactionOutputBuffer = 256 << 10;
// 64 << 20 is 67,108,864 bytes. Each output event is one line, so the limit has to fit the longest
// event; the error stream uses it too.
constexpr size_t kCompactionMaxLine = 64 << 20;
constexpr size_t kCollectedErrorLines = 6;

void sendEvent(const StreamCallback& callback, const std::string& type, const std::string& content = "") {
  // An empty callback is allowed: the compaction then runs without sending any messages.
  if (!callback) return;
  desktopwire::StreamMessage m;
  m.Type = type;
  m.Content = content;
  callback(std::move(m));
}

void sendCompactingHint(const StreamCallback& callback) {
  sendEvent(callback, "working_hint", R"({"label":"Compacting","detail":"conversation history"})");
}

// The first non-blank lines of the child's error stream; later lines are read and dropped
// so that the child never blocks on a full pipe.
struct CollectedErrors {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

}  // namespace

// Answers true or false only after a clean exit. A stop, a read failure and an unsuccessful exit
// are errors, and each path that has spawned a child waits for it before returning.
base::Result<bool> runCompactCommand(ClaudeSession& s, const std::string& model, const StreamCallback& callback) {
  // Held in shared mode from the kill check until the child is registered, so other shared holders
  // may launch meanwhile but an exclusive holder never sees a child that is started and not yet in
  // cmd.
  std::shared_lock launchLock(claudeLaunchLock());
  // The turn's owner armed the kill signal; a killed turn starts no child.
  if (s.isKilled()) return base::fail("compact interrupted");
  auto binary = FindClaudeBinary();
  if (!binary) return std::unexpected(binary.error());

  std::string conversation;
  bool hasHistory;
  {
    // Copied under the lock so that s.mu is not held while the child is spawned.
    std::lock_guard lock(s.mu);
    conversation = s.claudeSession;
    hasHistory = s.hasHistory;
  }
  // No "--mcp-config": the summary needs no tools, and a strict empty set keeps the
  // user's own MCP servers from starting for it.
  std::vector<std::string> args = {"--output-format", "stream-json",         "--verbose",         "--dangerously-skip-permissions",
                                   "--max-turns",     "1",                   "--strict-mcp-config", "--setting-sources",
                                   ""};
  if (!model.empty()) args.insert(args.end(), {"--model", model});
  // The id is the same in both cases: with history the CLI must reopen that conversation, without
  // it the CLI creates one under this id.
  args.insert(args.end(), {hasHistory ? "--resume" : "--session-id", conversation});
  args.insert(args.end(), {"-p", "/compact"});
  EnvList env = configureClaudeRuntimeEnv(base::env::environment(), "", s.claudeAPIProxyEnabled);
  logClaudeLaunch("COMPACT", *binary, args, s.projectDir, env);

  base::SpawnOptions opts;
  opts.path = *binary;
  opts.args = args;
  opts.env = std::move(env);
  opts.dir = s.projectDir;
  opts.stdinMode = base::Stdio::Null;
  auto spawned = base::Process::spawn(opts);
  if (!spawned) return base::fail(fmt::format("failed to start compact command: {}", spawned.error().text()));
  base::ProcessPtr child = *spawned;
  base::UniqueFd out = child->takeStdout();
  base::UniqueFd errs = child->takeStderr();
  if (!out.valid() || !errs.valid()) {
    (void)killProcessTreeOnce(child, "COMPACT");
    (void)child->wait();
    return base::fail(fmt::format("failed to get compact {}: pipe not open", out.valid() ? "stderr" : "stdout"));
  }
  {
    // cmd and running change under one lock, so a stop that takes s.mu sees both or neither.
    std::lock_guard lock(s.mu);
    s.cmd = child;
    s.running = true;
  }
  launchLock.unlock();
  // A kill that read cmd before it was set missed this child; the signal it fired first
  // is seen here.
  if (s.isKilled()) (void)child->killTree(SIGKILL);

  // Shared ownership, because the reader thread may be detached below and then outlive this call.
  auto collected = std::make_shared<CollectedErrors>();
  auto errorsDone = std::make_shared<std::promise<void>>();
  auto errorsEnded = errorsDone->get_future();
  auto errorReaderStart = base::startThread("compaction error reader", [collected, errorsDone, fd = std::move(errs)]() mutable {
    base::LineReader reader(std::move(fd), 64 << 10, kCompactionMaxLine);
    std::string line;
    while (true) {
      auto more = reader.next(line);
      if (!more || !*more) break;
      std::string text = base::trimSpaceCopy(line);
      if (text.empty()) continue;
      std::lock_guard lock(collected->mu);
      if (collected->lines.size() < kCollectedErrorLines) collected->lines.push_back(std::move(text));
    }
    errorsDone->set_value();
  });
  if (!errorReaderStart) {
    // An unread error stream would block the child.
    (void)killProcessTreeOnce(child, "COMPACT");
    (void)child->wait();
    std::lock_guard lock(s.mu);
    s.running = false;
    if (s.cmd == child) s.cmd.reset();
    return base::fail(base::wrap(errorReaderStart.error(), "compact command"));
  }
  std::thread errorReader = std::move(*errorReaderStart);

  bool interrupted = false;
  bool boundarySeen = false;
  std::optional<base::Error> readErr;
  {
    base::LineReader reader(std::move(out), kCompactionOutputBuffer, kCompactionMaxLine);
    std::string line;
    while (true) {
      auto more = reader.next(line);
      // Two different ends: no result is a read error, a false result is the normal end of the
      // stream.
      if (!more) {
        readErr = more.error();
        (void)killProcessTreeOnce(child, "COMPACT");  // nobody drains its output any more
        break;
      }
      if (!*more) break;
      // Checked before the line is parsed, so a boundary that arrives after the stop neither sends
      // a hint nor counts.
      if (s.isKilled()) {
        interrupted = true;
        (void)killProcessTreeOnce(child, "COMPACT");
        break;
      }
      if (base::trimSpace(line).empty()) continue;
      auto ev = parseClaudeStreamEvent(line);
      // A line that does not parse as an event is skipped, not treated as a failure.
      if (!ev) continue;
      if (ev->Type == "assistant" && !ev->UUID.empty()) {
        s.setLastEventUUID(ev->UUID);
      } else if (ev->Type == "system" && ev->Subtype == "compact_boundary") {
        sendCompactingHint(callback);
        boundarySeen = true;
      }
    }
  }
  // A stop that killed the child while the reader waited for output ends the stream
  // without another line; it is still the user's stop, not a failed command.
  if (!interrupted && !readErr && s.isKilled()) interrupted = true;

  auto status = child->wait();
  {
    std::lock_guard lock(s.mu);
    s.running = false;
    // Cleared only while it is still this child, so a command registered since then is kept.
    if (s.cmd == child) s.cmd.reset();
  }
  // A grandchild holding the error stream open must not hold the compaction.
  if (errorsEnded.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    errorReader.join();
  } else {
    // Destroying a joinable std::thread ends the process, so the late reader has to be detached.
    errorReader.detach();
  }

  // The stop is tested first because a killed child also exits unsuccessfully and would otherwise
  // be reported as a failed command.
  if (interrupted) return base::fail("compact interrupted");
  if (readErr) return base::fail(fmt::format("compact output read failed: {}", readErr->text()));
  std::string exitText;
  if (!status) exitText = status.error().text();
  else if (!status->success()) exitText = status->text();
  if (!exitText.empty()) {
    std::string joined;
    {
      // Still needed here: a detached reader may be adding lines at this moment.
      std::lock_guard lock(collected->mu);
      for (const auto& l : collected->lines) {
        if (!joined.empty()) joined += " | ";
        joined += l;
      }
    }
    if (isClaudeOpus1MUnavailableText(joined)) return base::fail(fmt::format("claude opus[1m] unavailable: {}", joined));
    if (!joined.empty()) return base::fail(fmt::format("compact command failed: {} ({})", exitText, joined));
    return base::fail(fmt::format("compact command failed: {}", exitText));
  }
  {
    // A clean exit means the CLI now knows the conversation, so the next run uses "--resume", even
    // when no boundary was seen.
    std::lock_guard lock(s.mu);
    s.hasHistory = true;
  }
  return boundarySeen;
}

// Compares the history length before and after the trim. With two entries a turn, 13 turns go from
// 26 entries to 24 and the session is reset; 12 turns stay at 24, and false leaves the
// conversation as it was.
bool applyCompactFallback(ClaudeSession& s) {
  if (!s.history || s.history->Len() == 0) return false;
  size_t before = s.history->Len();
  s.history->TrimToRecentUserTurns(kCompactKeepUserTurns);
  if (s.history->Len() == before) return false;
  {
    std::lock_guard lock(s.mu);
    s.claudeSession = ResetClaudeUUID(s.sessionID);
    s.hasHistory = false;
    s.needsRestart = false;
  }
  // The event id, resume point and checkpoints belong to the abandoned conversation and must not
  // be applied to the new one.
  s.setLastEventUUID("");
  // Both are owned by the chat's turn task, which runs the compaction.
  s.resumeSessionAt.clear();
  s.turnCheckpoints.clear();
  s.forceContextReconstruction = !s.contextMessages.empty();
  return true;
}

void finishCompactAsFreshStart(ClaudeSession& s, const StreamCallback& callback) {
  if (s.history && s.history->Len() > 0) s.history->TrimToRecentUserTurns(kCompactKeepUserTurns);
  sendEvent(callback, "done");
}

base::Status runCompactWithModel(ClaudeSession& s, const std::string& model, const StreamCallback& callback) {
  sendCompactingHint(callback);
  // The next prompt starts a new child on the compacted conversation.
  if (s.IsPersistentRunning()) KillPersistentProcess(s);
  if (preflightClaudeResume(s, "compact", callback)) {
    finishCompactAsFreshStart(s, callback);
    return {};
  }
  auto boundary = runCompactCommand(s, model, callback);
  if (!boundary) {
    const base::Error& err = boundary.error();
    // Tested before the general failure, since the child's error lines are part of this text. A
    // local trim alone would not do here: with a short history it changes nothing and would keep
    // the unknown id.
    if (isClaudeSessionNotFoundText(err.text())) {
      KLOG("[COMPACT] Claude conversation could not be resumed ({}); starting a fresh session rebuilt from chat history",
           err.text());
      s.resetClaudeSessionForFreshStart();
      s.forceContextReconstruction = !s.contextMessages.empty();
      emitClaudeSessionNotice(s, callback, "claude_session_not_found", "", false);
      finishCompactAsFreshStart(s, callback);
      return {};
    }
    // An interrupted compaction takes this path too, so a stop can also end in a local trim and
    // "done".
    sendEvent(callback, "claude_session_notice", R"({"reason":"claude_compact_failed"})");
    if (!applyCompactFallback(s)) return std::unexpected(err);
    KLOG("[COMPACT] Native compact failed; applied local fallback");
    sendEvent(callback, "done");
    return {};
  }
  if (!*boundary) {
    // Having nothing to trim is no error here, because the command itself succeeded; "done"
    // follows either way.
    if (applyCompactFallback(s)) KLOG("[COMPACT] Native compact boundary not observed; applied local fallback");
  }
  sendEvent(callback, "done");
  return {};
}

}  // namespace kavrino::claude
