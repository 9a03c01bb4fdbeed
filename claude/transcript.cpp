/*
 * Finds the file in which the Claude CLI keeps a conversation's history, judges whether it can be
 * resumed, and tells the desktop when it cannot. The path is built from the config folder, a
 * folder name derived from the working directory, and the session id; a short probe then sorts the
 * file into a state. The preflight acts on that state by resetting the session so that its history
 * is rebuilt, while the delayed check on a detached thread only reports. Both copy the session id
 * and project folder under the session's lock and release it before touching files or calling the
 * callback.
 */
#include "claude/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "platform/user_dirs.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::StreamCallback;

namespace {

// Gives the CLI time to write its file; a check made too early would report a history that was
// merely not saved yet.
constexpr std::chrono::seconds kPersistCheckDelay{2};

// The log shows for each of these names only whether it is set, never its value.
constexpr const char* kClaudeLoginVariables[] = {
    "CLAUDE_CONFIG_DIR",         "HOME",
    "USERPROFILE",               "CLAUDE_CODE_SKIP_PROMPT_HISTORY",
    "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_OAUTH_TOKEN",
    "ANTHROPIC_API_KEY",         "ANTHROPIC_AUTH_TOKEN",
};

// Decodes one UTF-8 sequence at s[i]; an invalid byte counts as one character of one byte
// (so the caller maps it like any other non-ASCII character).
struct Decoded {
  char32_t cp;
  size_t width;
};
// Needs i to be inside s. For the bytes C3 A9 the lead byte gives 3 and one continuation byte to
// read, so the result is (3 << 6) | 0x29 = 0xE9 with width 2.
Decoded decodeUTF8(std::string_view s, size_t i) {
  constexpr char32_t kReplacement = 0xFFFD;
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t need;
  char32_t cp;
  // The smallest code point that needs this many bytes. It rejects overlong forms: C0 AF would
  // decode to 0x2F, which is below 0x80.
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    need = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // i + need is the index of the last byte of the sequence, so a sequence cut off by the end of
  // the text is consumed one byte at a time.
  if (i + need >= s.size()) return {kReplacement, 1};
  for (size_t k = 1; k <= need; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, need + 1};
}

bool isAsciiAlnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Follows symbolic links, and any stat failure counts as no directory.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder that holds the transcript: the CLI's folder for the working directory.
std::string transcriptProjectFolder(const std::string& transcriptPath) { return base::dirName(transcriptPath); }

}  // namespace

std::string String(claudeTranscriptState state) {
  switch (state) {
    case claudeTranscriptState::present: return "present";
    case claudeTranscriptState::unknown: return "unknown";
    case claudeTranscriptState::missing: return "missing";
    case claudeTranscriptState::empty: return "empty";
    case claudeTranscriptState::unreadable: return "unreadable";
  }
  // Reached only by a value that none of the cases names.
  return "unknown";
}

// The unknown state is left out on purpose: it means the location could not be confirmed, which is
// no ground for giving up a session.
bool definitelyNotResumable(claudeTranscriptState state) {
  return state == claudeTranscriptState::missing || state == claudeTranscriptState::empty ||
         state == claudeTranscriptState::unreadable;
}

// An explicit config folder wins over .claude in the home folder. The result is empty when neither
// is known, and callers then treat the path as not found.
std::string claudeCLIConfigHome() {
  std::string configured = base::env::trimmed("CLAUDE_CONFIG_DIR");
  if (!configured.empty()) return configured;
  std::string home = base::trimSpaceCopy(platform::homeDir());
  if (home.empty()) return "";
  return base::joinPath(home, ".claude");
}

// For example, "/home/a.b" becomes "-home-a-b". Different paths can share a key, so it cannot be
// turned back into a path. An empty path or a key over the limit is returned as not found.
ProjectKey claudeCLIProjectKey(std::string_view path) {
  ProjectKey out;
  if (path.empty()) return out;
  for (size_t i = 0; i < path.size();) {
    Decoded d = decodeUTF8(path, i);
    i += d.width;
    if (isAsciiAlnum(d.cp)) {
      out.key.push_back(static_cast<char>(d.cp));
    } else {
      // The CLI replaces UTF-16 code units, so a character outside the Basic Multilingual
      // Plane (a surrogate pair) becomes two hyphens.
      out.key.append(d.cp > 0xFFFF ? "--" : "-");
    }
  }
  // Every key character is ASCII and stands for one UTF-16 code unit.
  if (out.key.size() > kClaudeProjectKeyLimit) return ProjectKey{};
  out.found = true;
  return out;
}

// The key is made from the path's text, so a link and its target would give different folders. If
// /work links to /data/work, the resolved path leads to "-data-work". A step that fails keeps the
// path from the step before.
std::string claudeCLIWorkingDir(const std::string& projectDir) {
  std::string dir = base::trimSpaceCopy(projectDir);
  if (dir.empty()) dir = base::env::get("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  if (auto abs = base::absPath(dir)) dir = *abs;
  if (auto resolved = base::evalSymlinks(dir)) dir = *resolved;
  return dir;
}

// Prefers the exact name and searches for another spelling only when that folder does not exist.
// With no match, the key comes back unchanged, so the caller still gets a path to inspect.
std::string resolveClaudeProjectKeyCase(const std::string& projectsDir, const std::string& key) {
  if (isDirectory(base::joinPath(projectsDir, key))) return key;
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep file system errors from throwing; an error ends the scan and the
  // names gathered so far are used.
  for (std::filesystem::directory_iterator it(projectsDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    if (it->is_directory(typeErr)) names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable when several names
  // differ only in case.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (base::equalFoldAscii(name, key)) return name;
  }
  return key;
}

// With config folder /home/u/.claude, working directory /srv/app and id abc, the result is
// /home/u/.claude/projects/-srv-app/abc.jsonl. Found means that a path could be built, not that
// the file exists.
TranscriptPath claudeCLITranscriptPath(const std::string& claudeSessionID, const std::string& projectDir) {
  std::string id = base::trimSpaceCopy(claudeSessionID);
  // The id comes from the desktop; it names a file and must not reach into other folders.
  if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos || id == "." ||
      id == "..") {
    return {};
  }
  std::string home = claudeCLIConfigHome();
  if (home.empty()) return {};
  ProjectKey key = claudeCLIProjectKey(claudeCLIWorkingDir(projectDir));
  if (!key.found) return {};
  std::string projects = base::joinPath(home, "projects");
  std::string folder = resolveClaudeProjectKeyCase(projects, key.key);
  return {base::joinPath(base::joinPath(projects, folder), id + ".jsonl"), true};
}

// Cheap checks come first, and only a non-empty file is opened. At most the probe size is read and
// the content is not parsed, so "present" promises some text, not a valid transcript.
TranscriptInspection inspectClaudeTranscript(const std::string& path) {
  TranscriptInspection out;
  out.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    out.error = base::errnoError("stat " + path, err);
    if (err == ENOENT) {
      // If the folder is there, the file is really missing. If the folder is absent too, the path
      // itself may be wrong, so the state stays unknown.
      out.state = isDirectory(base::dirName(path)) ? claudeTranscriptState::missing : claudeTranscriptState::unknown;
    } else {
      out.state = claudeTranscriptState::unreadable;
    }
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.state = claudeTranscriptState::unreadable;
    out.error = base::Error(path + " is a directory");
    return out;
  }
  if (st.st_size == 0) {
    out.state = claudeTranscriptState::empty;
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.state = claudeTranscriptState::unreadable;
    out.error = base::errnoError("open " + path, errno);
    return out;
  }
  std::string head(kClaudeTranscriptProbeBytes, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the probe is full or
  // the file ends. An interrupted read is repeated.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      out.state = claudeTranscriptState::unreadable;
      out.error = base::errnoError("read " + path, err);
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  bool blank = base::trimSpace(head).empty();
  // A blank probe proves the file empty only when it covered the whole file. A larger file that
  // merely begins with blanks counts as present.
  out.state = blank && static_cast<uint64_t>(st.st_size) <= kClaudeTranscriptProbeBytes ? claudeTranscriptState::empty
                                                                                      : claudeTranscriptState::present;
  return out;
}

std::string claudeTranscriptWarningText(const std::string& folder, bool notPersisted) {
  if (notPersisted) {
    return fmt::format(
        "Claude couldn't save this chat's history to {}, so each new message rebuilds the conversation and long runs "
        "may lose context. Check that this folder is writable.",
        folder);
  }
  return fmt::format(
      "Claude's saved history for this chat is missing or unreadable in {}, so Kavrino rebuilt the conversation from "
      "this chat. Long runs may lose context. Check that this folder is writable.",
      folder);
}

std::string claudeAuthEnvPresence(const std::vector<std::string>& environment) {
  std::string out;
  for (const char* name : kClaudeLoginVariables) {
    std::string prefix = std::string(name) + "=";
    bool set = std::any_of(environment.begin(), environment.end(), [&](const std::string& entry) {
      // The entry must be longer than the prefix, so a variable with an empty value, such as
      // "HOME=", is reported as unset.
      return entry.size() > prefix.size() && base::startsWith(entry, prefix);
    });
    if (!out.empty()) out.push_back(' ');
    out += prefix + (set ? "set" : "unset");
  }
  return out;
}

// Reads only the file's metadata and never opens it, so no credential can reach the log.
void logClaudeCredentialsFileState(const std::string& where) {
  std::string home = claudeCLIConfigHome();
  if (home.empty()) {
    KLOG("[CLAUDE][CREDENTIALS] where={} config home unknown", where);
    return;
  }
  std::string path = base::joinPath(home, ".credentials.json");
  std::string env = claudeAuthEnvPresence(base::env::environment());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    KLOG("[CLAUDE][CREDENTIALS] where={} path={} stat_err={} env={{{}}}", where, path,
         base::errnoError("stat " + path, errno).text(), env);
    return;
  }
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Negative when the modification time lies ahead of the current clock.
  auto age = std::chrono::round<std::chrono::seconds>(base::clock().wallNow() - mtime);
  KLOG("[CLAUDE][CREDENTIALS] where={} path={} size={} mtime={} age={} env={{{}}}", where, path,
       static_cast<int64_t>(st.st_size), base::rfc3339UTC(mtime), base::goDuration(age), env);
}

// ---- A session's transcript checks.

TranscriptInspection claudeResumeTranscriptState(ClaudeSession& s) {
  std::string id;
  std::string dir;
  {
    // Both values are copied under one lock so that they belong together; the file access that
    // follows must not hold it.
    std::lock_guard lock(s.mu);
    id = s.claudeSession;
    dir = s.projectDir;
  }
  TranscriptPath path = claudeCLITranscriptPath(id, dir);
  if (!path.found) return TranscriptInspection{};
  return inspectClaudeTranscript(path.path);
}

// Returns true only when it has reset the session, so the caller knows that the next start is a
// fresh one. A session without history, or a transcript that is present or unknown, is left as it
// is.
bool preflightClaudeResume(ClaudeSession& s, const std::string& where, const StreamCallback& callback) {
  std::string id;
  {
    std::lock_guard lock(s.mu);
    if (!s.hasHistory) return false;
    id = s.claudeSession;
  }
  TranscriptInspection inspection = claudeResumeTranscriptState(s);
  if (!definitelyNotResumable(inspection.state)) return false;
  KLOG("[CLAUDE][RESUME-PREFLIGHT] where={} session={} transcript={} state={} err={}; starting a fresh session and "
       "rebuilding from chat history",
       where, id, inspection.path, String(inspection.state), inspection.error ? inspection.error->text() : "<nil>");
  s.resetClaudeSessionForFreshStart();
  // A rebuild is requested only when there are messages to rebuild from.
  s.forceContextReconstruction = !s.contextMessages.empty();
  emitClaudeSessionNotice(s, callback, "claude_session_not_found", transcriptProjectFolder(inspection.path), false);
  return true;
}

void emitClaudeSessionNotice(ClaudeSession& s, const StreamCallback& callback, const std::string& reason,
                             const std::string& folder, bool notPersisted) {
  // Leaves before the warning flag is touched, so a later notice that does have a callback can
  // still show the warning.
  if (!callback) return;
  base::Json content = base::Json::object();
  content["reason"] = reason;
  if (!folder.empty()) {
    bool alreadySent;
    {
      // Reading and setting the flag under one lock keeps two threads from both sending the text.
      // The lock is released before the callback runs.
      std::lock_guard lock(s.mu);
      alreadySent = s.transcriptWarningSent;
      s.transcriptWarningSent = true;
    }
    // The warning is shown once per session; later notices carry the reason only.
    if (!alreadySent) content["text"] = claudeTranscriptWarningText(folder, notPersisted);
  }
  desktopwire::StreamMessage m;
  m.Type = "claude_session_notice";
  m.Content = base::dumpJson(content);
  callback(std::move(m));
}

// The first caller claims the check by setting the flag before any file is touched. The claim
// stands even if no path can be built, so the check is not repeated.
void checkClaudeTranscriptPersisted(ClaudeSession& s, const StreamCallback& callback) {
  std::string id;
  std::string dir;
  {
    std::lock_guard lock(s.mu);
    if (s.transcriptPersistChecked) return;
    s.transcriptPersistChecked = true;
    id = s.claudeSession;
    dir = s.projectDir;
  }
  TranscriptPath path = claudeCLITranscriptPath(id, dir);
  if (!path.found) return;
  TranscriptInspection inspection = inspectClaudeTranscript(path.path);
  // For .../projects/-srv-app/abc.jsonl this tests the projects folder, two levels above the file.
  if (inspection.state == claudeTranscriptState::unknown && inspection.error &&
      isDirectory(base::dirName(transcriptProjectFolder(path.path)))) {
    // The CLI's projects folder exists, so the missing key folder means it never saved.
    inspection.state = claudeTranscriptState::missing;
  }
  // A state that is still unknown ends here as well, so the user is warned only on firm evidence.
  if (!definitelyNotResumable(inspection.state)) {
    KTRACE("[CLAUDE][TRANSCRIPT] persisted session={} transcript={} state={}", id, path.path, String(inspection.state));
    return;
  }
  KLOG("[CLAUDE][TRANSCRIPT] reason=claude_transcript_not_persisted session={} transcript={} state={} err={}", id,
       path.path, String(inspection.state), inspection.error ? inspection.error->text() : "<nil>");
  emitClaudeSessionNotice(s, callback, "claude_transcript_not_persisted", transcriptProjectFolder(path.path), true);
}

void scheduleClaudeTranscriptPersistCheck(ClaudeSession& s, const StreamCallback& callback) {
  {
    // Only spares a needless thread. The flag is not set here, so two checks may be scheduled, and
    // checkClaudeTranscriptPersisted lets just one of them through.
    std::lock_guard lock(s.mu);
    if (s.transcriptPersistChecked) return;
  }
  // The check holds the session so that it can run after the registry dropped it.
  std::shared_ptr<ClaudeSession> self = s.weak_from_this().lock();
  // Empty when no shared pointer owns the session or its destruction has begun; no check is
  // scheduled then.
  if (!self) return;
  // The callback is copied into the thread and may run after this function has returned, so
  // whatever it captures has to stay valid until then.
  base::startDetachedOrLog("[SESSION]", "transcript persist check", [self, callback] {
    std::this_thread::sleep_for(kPersistCheckDelay);
    checkClaudeTranscriptPersisted(*self, callback);
  });
}

}  // namespace kavrino::claude
