// Finding a chat's agent transcripts for a chat sync push, from the project folder and,
// when known, the Claude session id and the Codex thread id. Forgiving on purpose: one
// Claude projects folder per configuration home, one Codex sessions folder, folder names
// matched loosely, rollout names trusted when an id is given, and the newest transcript
// of the project as the fallback. A failure here only becomes a warning of the push.
//
// Everything reads the environment and the file system afresh; no state, any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrino::storage {

// The path found, the warnings met on the way (also on failure) and the failure.
struct chatFileLookup {
  std::string path;
  std::vector<std::string> warnings;
  std::optional<base::Error> error;
};

// The Claude transcript of the chat. sessionID is trimmed by the caller and may be empty:
// then, or when its file is missing (with a warning), the newest transcript of the
// project's folder. The CLI's own projects folder (CLAUDE_CONFIG_DIR) is searched before
// ~/.claude/projects.
chatFileLookup resolveClaudeChatFile(const std::string& projectDir, const std::string& sessionID);
// {home}/.claude/projects; "resolve user home: ..." when no home folder is known.
base::Result<std::string> claudeProjectsDir();
// The folder below root whose name matches one of the candidate names, without regard
// to case.
base::Result<std::string> resolveClaudeProjectFolder(const std::string& root, const std::string& projectDir);
// The project folder as passed and its absolute form, each normalised; then the CLI's own
// folder name of the project (every character but an ASCII letter or digit a "-").
// Empty names and names equal to an earlier one without regard to case are dropped.
std::vector<std::string> claudeProjectSlugCandidates(const std::string& projectDir);
// Separators, colons and spaces as "-", runs of "-" collapsed; empty for a blank or "."
// path.
std::string normalizeClaudeProjectSlug(std::string_view path);

// The Codex rollout of the chat below {Codex home}/sessions: with a thread id, the newest
// file whose name holds it; without one, the newest whose first entry ran in the project
// folder.
chatFileLookup resolveCodexChatFile(const std::string& projectDir, const std::string& threadID);
struct codexRolloutCandidate {
  std::string path;
  timespec modTime{};
};
// Regular rollout files below root, newest first (ties by path); links are neither
// followed nor listed, and unreadable entries are passed over.
std::vector<codexRolloutCandidate> listCodexRolloutFiles(const std::string& root);
struct codexRolloutMeta {
  std::string id;
  std::string cwd;
};
// The "session_meta" first line of a rollout file, trimmed id and cwd.
base::Result<codexRolloutMeta> readCodexRolloutMeta(const std::string& path);
// Empty for a blank path, else cleaned and lower-cased.
std::string normalizeComparablePath(std::string_view path);

}  // namespace kavrino::storage
