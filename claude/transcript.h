// Claude Code's own transcript of a conversation: where the CLI keeps it (its
// configuration home, a folder named after the working directory, the conversation id
// with ".jsonl"), whether the file is usable, and the "claude_session_notice" message
// that tells the desktop when a chat's saved history was unusable or was not saved.
// Also the sign-in diagnosis line about Claude Code's credentials file (never its content).
//
// Everything here reads files only; nothing here fails a turn.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/session_members.h"

namespace kavrino::claude {

// Project keys longer than this many UTF-16 code units are not formed.
inline constexpr size_t kClaudeProjectKeyLimit = 200;
// At most this many bytes of a transcript are read.
inline constexpr size_t kClaudeTranscriptProbeBytes = 4096;

enum class claudeTranscriptState : int {
  present = 0,     // the file holds more than white space
  unknown = 1,     // no path could be formed, or neither the file nor its folder exists
  missing = 2,     // the file is missing but its project folder exists
  empty = 3,       // empty, or at most 4096 bytes of white space
  unreadable = 4,  // a folder in its place, or a stat, open or read error
};
// "present", "unknown", "missing", "empty", "unreadable"; any other value "unknown".
std::string String(claudeTranscriptState state);
// Missing, empty and unreadable transcripts can certainly not be resumed.
bool definitelyNotResumable(claudeTranscriptState state);

struct TranscriptInspection {
  claudeTranscriptState state = claudeTranscriptState::unknown;
  std::string path;  // empty when no path could be formed
  std::optional<base::Error> error;
};

// CLAUDE_CONFIG_DIR (trimmed) when not blank, else ~/.claude, else empty.
std::string claudeCLIConfigHome();
// The CLI's folder name for a working directory: ASCII letters and digits kept, every
// other character "-" ("--" outside the Basic Multilingual Plane). Not found for an empty
// path or a key longer than kClaudeProjectKeyLimit UTF-16 code units.
struct ProjectKey {
  std::string key;
  bool found = false;
};
ProjectKey claudeCLIProjectKey(std::string_view absPath);
// The working directory the CLI sees for a chat's project folder: trimmed, else TMPDIR,
// else "/tmp"; made absolute and with symbolic links resolved where possible.
std::string claudeCLIWorkingDir(const std::string& projectDir);
// The existing folder of the projects folder that matches the key exactly, else one that
// matches it without regard to case (first in name order), else the key.
std::string resolveClaudeProjectKeyCase(const std::string& projectsDir, const std::string& key);
struct TranscriptPath {
  std::string path;
  bool found = false;
};
TranscriptPath claudeCLITranscriptPath(const std::string& claudeSessionID, const std::string& projectDir);
// The state of the file at path, with the error behind unknown and unreadable states.
TranscriptInspection inspectClaudeTranscript(const std::string& path);

// The warning text of a "claude_session_notice": not saved (notPersisted) or unusable.
std::string claudeTranscriptWarningText(const std::string& folder, bool notPersisted);

// For each of the Claude login variables: NAME=set or NAME=unset, space-separated.
// Values are never copied.
std::string claudeAuthEnvPresence(const std::vector<std::string>& environment);
// Logs the size and age of Claude Code's credentials file, for sign-in failures.
void logClaudeCredentialsFileState(const std::string& where);

// --- A session's transcript checks.
TranscriptInspection claudeResumeTranscriptState(session::ClaudeSession& s);
// True when the conversation was replaced by a fresh one.
bool preflightClaudeResume(session::ClaudeSession& s, const std::string& where,
                           const session::StreamCallback& callback);
void emitClaudeSessionNotice(session::ClaudeSession& s, const session::StreamCallback& callback,
                             const std::string& reason, const std::string& folder, bool notPersisted);
void checkClaudeTranscriptPersisted(session::ClaudeSession& s, const session::StreamCallback& callback);
void scheduleClaudeTranscriptPersistCheck(session::ClaudeSession& s, const session::StreamCallback& callback);

}  // namespace kavrino::claude
