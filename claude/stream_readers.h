// The two reader tasks of a persistent Claude child, both stamped with the child's
// process generation. The output reader hands every stream-json line to the prompt that
// owns the child (through the event interpreter seam) and reaps the child when its
// output ends; the error-stream reader keeps, redacts and forwards error lines and ends
// the prompt on a stream-idle failure or repeated upstream API errors. A reader whose
// generation is no longer current stops touching the session, so a replaced child can
// never reach its successor's prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "claude/driver_hooks.h"

namespace kavrino::session {
class ClaudeSession;
using ClaudeSessionPtr = std::shared_ptr<ClaudeSession>;
}  // namespace kavrino::session

namespace kavrino::claude {

constexpr size_t kPersistentStdoutBuffer = 256 << 10;
constexpr size_t kPersistentStderrBuffer = 64 << 10;
// The longest line either stream may send, as for the one-shot and compaction readers.
constexpr size_t kPersistentMaxLine = 64 << 20;

// Starts both readers on their own tasks; fails when either cannot start (the caller ends
// the child: a stream nobody reads would block it).
base::Status startPersistentReaders(const session::ClaudeSessionPtr& s, const base::ProcessPtr& child, base::UniqueFd out,
                            base::UniqueFd err, uint64_t generation);
// The readers' bodies (each runs until its stream ends).
void outputScannerForProcess(const session::ClaudeSessionPtr& s, base::UniqueFd out, const base::ProcessPtr& child,
                             uint64_t generation);
void stderrScannerForProcess(const session::ClaudeSessionPtr& s, base::UniqueFd err, uint64_t generation);

// Under mu: the generation is current and (when given) the handle is persistentCmd.
bool isCurrentPersistentProcess(session::ClaudeSession& s, const base::Process* child, uint64_t generation);
// Clears persistentRunning for the current generation and handle only.
bool markPersistentProcessStopped(session::ClaudeSession& s, const base::Process* child, uint64_t generation);
// The child is current and the prompt still holds a callback of this generation.
bool ownsPersistentCallback(session::ClaudeSession& s, const base::Process* child, uint64_t generation, uint64_t promptID);

// What a completing event does to the prompt that owns the child. A terminal error set
// during the prompt ends it with that error; a prompt the user steered waits for a quiet
// period first (a steered child answers with more than one result); any other prompt
// finishes on the result.
enum class PersistentResultStep { finishWithError, finishAfterQuiet, finish };
PersistentResultStep persistentResultStep(bool hasTerminalError, bool steeredDuringPrompt);
// The log text of the reaped child's end: a timed-out reap (nullopt), a failure or a
// clean exit.
std::string persistentReapText(const std::optional<base::ExitStatus>& status);

// Decodes one output line; "stream_event" lines are recognised by their type alone.
std::optional<ClaudeStreamEvent> parseClaudeStreamEvent(std::string_view line);
// An error-stream line with the user MCP secrets, the session's key and product keys
// replaced by "<redacted>".
std::string redactPersistentStderrLine(session::ClaudeSession& s, std::string_view line);

}  // namespace kavrino::claude
