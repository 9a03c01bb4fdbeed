// Where the agents keep their own transcripts on this machine, and how to find and read
// them: the candidate Claude and Codex homes and the roots below them, the Claude project
// folder of a working directory, the lookup of a Claude session's transcript and of a
// Codex thread's rollout by its content, a filtered folder walk and three plain reads.
//
// Nothing here writes, moves or deletes a file, and nothing is cached: every call reads
// the environment and the file system afresh, so any task may call anything at any time.
// The agents append to these files while we read; a read takes what is there.
//
// Agent-written files are opened without blocking and read only when fstat shows a
// regular file, so a FIFO or device in a transcript's place fails instead of hanging the
// caller. Walks never follow a symbolic link below their root.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrino::base {
class UniqueFd;
}

namespace kavrino::storage {

// A transcript found on disk. Never serialised.
struct chatSyncResolvedFile {
  std::string FilePath;     // the path exactly as the lookup found it
  std::string LogicalPath;  // "claude/projects/..." or "codex/...", forward slashes
};

// Byte cap of the content checks, and their line caps.
inline constexpr size_t kTranscriptCheckMaxBytes = 4 << 20;
inline constexpr int kClaudeCheckMaxLines = 20;
inline constexpr int kCodexCheckMaxLines = 1;

// Every entry trimmed; blanks and byte-equal repeats dropped; first appearance kept.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& list);
// True when the path can be examined (links followed) and is not a folder.
bool fileExists(const std::string& path);

// The home folder, $USERPROFILE and /mnt/c/Users/<user>, where <user> is $USER or the
// last element of the home folder.
std::vector<std::string> getClaudeHomes();
// The Claude CLI's own projects folder (CLAUDE_CONFIG_DIR or ~/.claude, +"/projects")
// first, then <home>/.claude/projects for every Claude home.
std::vector<std::string> getClaudeProjectsRoots();
// CODEX_HOME (trimmed, verbatim), ~/.codex (".codex" when the home is unknown),
// $USERPROFILE/.codex and /mnt/c/Users/<user>/.codex; empty entries and duplicates dropped.
std::vector<std::string> getCodexHomes();
// <home>/sessions for every Codex home, cleaned, in the same order, without duplicates.
std::vector<std::string> getSessionsRoots();

// The regular files below root, depth first, each folder's entries in byte order of their
// names, links neither followed nor offered, for which match(path, name) holds. A root
// that is blank, missing or not a folder gives nothing; unreadable folders are passed
// over. Paths are the cleaned root joined with the names below it.
using WalkMatch = std::function<bool(const std::string& path, std::string_view name)>;
std::vector<std::string> walkMatchingFiles(const std::string& root, const WalkMatch& match);
// Files named exactly name (case-sensitive).
std::vector<std::string> listFilesNamed(const std::string& root, const std::string& name);
// Files named "rollout-*.jsonl" (case-sensitive).
std::vector<std::string> listRolloutFiles(const std::string& root);

// Both cleaned, backslashes as "/": equal without regard to case (Unicode simple folding),
// or path begins with prefix + "/" without regard to case.
bool pathHasPrefix(const std::string& path, const std::string& prefix);

// The Claude project folder name of this system's own rule: absolute and cleaned (unless
// it has a drive or UNC form), every "\\", "/" and ":" turned into "-". Fails with
// "missing Claude project directory" for a blank argument.
base::Result<std::string> encodeClaudeProjectDir(const std::string& projectDir);
// <home>/.claude/projects/<encodeClaudeProjectDir>/<trimmed id>.jsonl, cleaned.
base::Result<std::string> buildClaudeSessionPath(const std::string& sessionID, const std::string& projectDir);
// None when the first non-empty string "sessionId" in the first 20 lines (within 4 MiB)
// equals the trimmed id; else "Claude session file is empty: %s", "Claude session
// mismatch in %s", "Claude session id %s was not found in %s" or the read's error.
base::Status validateClaudeSessionContent(const std::string& path, const std::string& sessionID);
// "claude/projects/<path relative to the first projects root that holds it>", else
// "claude/projects/<last element of the path>".
std::string buildClaudeLogicalPath(const std::string& path);
// The transcript of a Claude session. With a project folder the CLI's own folder for it is
// tried first, then this system's encoding; an existing direct file that fails the
// content check is the answer's error. Otherwise every projects root is searched for
// "<id>.jsonl" in byte order of the paths and the first file that passes the check wins.
// Errors: "missing Claude session id", "invalid Claude session id %s" (a separator or a
// dot name, which would reach another folder), "Claude session file not found for %s".
base::Result<chatSyncResolvedFile> resolveClaudeSessionPath(const std::string& sessionID,
                                                            const std::string& projectDir);
// The rollout file whose first entry is a "session_meta" for the thread: every rollout
// below the sessions roots in byte order, those whose name holds the id first. Logical
// path "codex/<path relative to its Codex home>". Errors: "missing Codex thread id",
// "could not find Codex rollout for thread %s".
base::Result<chatSyncResolvedFile> resolveCodexRolloutPath(const std::string& threadID);

// Opens a regular file for reading, without blocking on a FIFO or device in its place
// (kind "not_regular" for those). The system's error otherwise.
base::Result<base::UniqueFd> openFileShared(const std::string& path);
// The whole content, with no size cap.
base::Result<std::string> readFileShared(const std::string& path);
// The first non-empty lines (trailing CR and LF removed) of at most maxBytes bytes of the
// file; a line cut by the cap is dropped; maxLines 0 means no line cap. No line is not an
// error.
base::Result<std::vector<std::string>> readJSONLPrefix(const std::string& path, int maxLines, size_t maxBytes);

}  // namespace kavrino::storage
