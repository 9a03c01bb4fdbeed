/*
 * Sends user messages to a running child process, each as one line of JSON on its stdin. The two
 * send functions copy the session id under mu, serialize the message, and pass the bytes to
 * writeLocked, which holds stdinMu for the whole write. The bytes then go through a ChildWriter,
 * called repeatedly until everything is accepted or it fails. Success is judged by the byte count
 * rather than by the error, so a message that went out whole is not reported as failed.
 */
#include "claude/stdin_writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "claude/driver_hooks.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;

namespace {

std::function<ChildWriter(int)> gWriterFactory;  // tests only; set before children start

base::Error shortWriteError() { return base::Error("short write"); }

// Keys sorted, like every generic map this system writes; invalid UTF-8 replaced.
std::string line(const base::Json& msg) { return base::dumpJsonSorted(msg) + "\n"; }

ChildWriter writerFor(int fd) { return gWriterFactory ? gWriterFactory(fd) : fdChildWriter(fd); }

// err may be set even when written covers the whole message, so callers compare written with the
// size first.
struct WriteOutcome {
  bool noStdin = false;
  size_t written = 0;
  std::optional<base::Error> err;
};

// Holding stdinMu from the descriptor check to the last byte keeps two messages from mixing on the
// pipe. A negative descriptor returns noStdin before beforeWrite runs. beforeWrite is called with
// the lock held, so it must not send on the same session.
WriteOutcome writeLocked(ClaudeSession& s, std::string_view data, const std::function<void()>& beforeWrite) {
  std::lock_guard lock(s.stdinMu);
  if (s.persistentStdin < 0) return {true, 0, std::nullopt};
  if (beforeWrite) beforeWrite();
  auto [n, err] = writeAllToClaudeStdinCount(writerFor(s.persistentStdin), data);
  return {false, n, std::move(err)};
}

}  // namespace

void setChildWriterFactoryForTesting(std::function<ChildWriter(int fd)> factory) { gWriterFactory = std::move(factory); }

// The writer makes one successful write per call and may accept fewer bytes than given; the caller
// loops. It only borrows fd and never closes it.
ChildWriter fdChildWriter(int fd) {
  return [fd](std::string_view data) -> std::pair<long, std::optional<base::Error>> {
    for (;;) {
      ssize_t n = ::write(fd, data.data(), data.size());
      // A signal arrived before any byte was written, so repeating the same call duplicates
      // nothing.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, base::errnoError("write", errno)};
      return {static_cast<long>(n), std::nullopt};
    }
  };
}

// Returns how many bytes were accepted, also on failure. With 10 bytes, a writer that takes 4 and
// then 6 gives 10 and no error; one that takes 4 and then fails gives 4 and its error. Empty data
// succeeds without calling the writer.
std::pair<size_t, std::optional<base::Error>> writeAllToClaudeStdinCount(const ChildWriter& w, std::string_view data) {
  size_t total = 0;
  while (total < data.size()) {
    std::string_view rest = data.substr(total);
    auto [n, err] = w(rest);
    // Checked before adding, since a count outside the range would corrupt total and the next
    // substr.
    if (n < 0 || static_cast<size_t>(n) > rest.size()) return {total, shortWriteError()};
    // Counted before err is looked at, because a writer may report accepted bytes and an error
    // together.
    total += static_cast<size_t>(n);
    if (err) return {total, std::move(err)};
    // No progress and no error would otherwise loop forever.
    if (n == 0) return {total, shortWriteError()};
  }
  return {total, std::nullopt};
}

// Without images the content is a plain string, even if blank. With images it is an array: the
// text unless blank, the images in their given order, then the file note if there is one.
base::Json buildPromptMessageContent(const std::string& text, const std::vector<desktopwire::PromptImage>& images) {
  if (images.empty()) return text;
  base::Json blocks = base::Json::array();
  if (!base::trimSpace(text).empty()) blocks.push_back({{"type", "text"}, {"text", text}});
  for (const auto& img : images) {
    blocks.push_back({{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", img.MimeType}, {"data", img.Data}}}});
  }
  std::string note = desktopwire::promptImageFilesNote(images);
  if (!note.empty()) blocks.push_back({{"type", "text"}, {"text", note}});
  return blocks;
}

base::Json buildPromptInputMessage(const std::string& text, const std::vector<desktopwire::PromptImage>& images,
                                   const std::string& claudeSessionID) {
  return {{"message", {{"content", buildPromptMessageContent(text, images)}, {"role", "user"}}},
          {"session_id", claudeSessionID},
          {"type", "user"}};
}

base::Json buildToolResultInputMessage(const std::string& toolUseID, const std::string& content, bool isError,
                                       const std::string& claudeSessionID) {
  base::Json block = {{"content", content}, {"tool_use_id", toolUseID}, {"type", "tool_result"}};
  // The key is added only for errors; a successful result carries no is_error at all.
  if (isError) block["is_error"] = true;
  return {{"message", {{"content", base::Json::array({block})}, {"role", "user"}}},
          {"session_id", claudeSessionID},
          {"type", "user"}};
}

base::Status sendPersistentPrompt(ClaudeSession& s, const std::string& text,
                                  const std::vector<desktopwire::PromptImage>& images) {
  std::string sessionID;
  {
    std::lock_guard lock(s.mu);
    sessionID = s.claudeSession;
  }
  std::string data;
  // A serialization failure becomes a failed status here, before any byte reaches the child.
  try {
    data = line(buildPromptInputMessage(text, images, sessionID));
  } catch (const std::exception& e) {
    return base::fail(fmt::format("failed to marshal prompt message: {}", e.what()));
  }
  KLOG_STDOUT("[PERSISTENT STDIN] Writing prompt ({} bytes, images={})", data.size(), images.size());
  // The start mark is made inside the lock, so time spent waiting for another writer is not
  // counted as writing.
  auto out = writeLocked(s, data, [&] { driverHooks().latencyMark(s, "MarkStdinWriteStart", ""); });
  if (out.noStdin) return base::fail("persistent stdin closed before write");
  if (out.written < data.size()) {
    return base::fail(fmt::format("failed to write prompt to persistent stdin after {}/{} bytes: {}", out.written,
                                  data.size(), out.err ? out.err->text() : "short write"));
  }
  // The child already has the complete line, so this counts as success; a failure could lead a
  // caller to send the prompt twice.
  if (out.err) KLOG_STDOUT("[PERSISTENT STDIN] Full prompt write completed with trailing error; not replaying: {}", out.err->text());
  driverHooks().latencyMark(s, "MarkStdinWritten", "");
  return {};
}

base::Status sendPersistentToolResult(ClaudeSession& s, const std::string& toolUseID, const std::string& content,
                                      bool isError) {
  if (toolUseID.empty()) return base::fail("tool_use_id is required");
  std::string sessionID;
  {
    std::lock_guard lock(s.mu);
    sessionID = s.claudeSession;
  }
  std::string data;
  try {
    data = line(buildToolResultInputMessage(toolUseID, content, isError, sessionID));
  } catch (const std::exception& e) {
    return base::fail(fmt::format("failed to marshal tool_result message: {}", e.what()));
  }
  // Shortens only the logged copy: 300 bytes are shown whole, 301 are cut to 300 plus the marker.
  // The full data is still written.
  std::string shown = data.size() > 300 ? data.substr(0, 300) + "...[truncated]" : data;
  KLOG_STDOUT("[PERSISTENT STDIN] Writing tool_result {} bytes: {}", data.size(), shown);
  auto out = writeLocked(s, data, nullptr);
  if (out.noStdin) return base::fail("persistent stdin closed before write");
  if (out.written < data.size()) {
    return base::fail(fmt::format("failed to write tool_result to persistent stdin after {}/{} bytes: {}", out.written,
                                  data.size(), out.err ? out.err->text() : "short write"));
  }
  if (out.err) KLOG_STDOUT("[PERSISTENT STDIN] Full tool_result write completed with trailing error; not replaying: {}", out.err->text());
  return {};
}

}  // namespace kavrino::claude
