// Commits a Codex turn's collected script edits to Studio through the service's
// "kavrino_sourcecontrol_commitscript" tool, one at a time, within the user turn's save
// budget. Each change ends saved (baseline, mapping, marker and desktop state follow),
// removed from Studio (the edit is set aside), or not saved with a kind and a reason.
// After the first transient failure the run sends nothing more.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "session/session.h"
#include "sourcecontrol/place_check.h"
#include "sourcecontrol/turn_end_types.h"

namespace kavrino::sourcecontrol {

inline constexpr std::chrono::nanoseconds kCodexCommitRequestTimeout = std::chrono::seconds(195);
inline constexpr std::chrono::nanoseconds kCodexCommitMinTimeLeft = std::chrono::seconds(10);
// A larger commit answer fails to decode (transient).
inline constexpr size_t kCodexCommitResponseLimit = 64 << 20;

// Sends one commit; nothing on success. Replaceable in tests.
extern std::function<std::optional<codexAutoCommitError>(const base::ContextPtr& ctx, const std::string& apiKey,
                                                         const std::string& path, const std::string& content,
                                                         const std::string& oldContent)>
    codexCommitSender;

// The error text of a tool call's answer (raw JSON-RPC response text); empty on success.
std::string mcpToolErrorText(const std::optional<std::string>& responseText);
codexAutoCommitFailureKind classifyCommitToolError(const std::string& text);
bool codexCommitErrorIsScriptMissing(const std::string& text, const std::string& path);
std::optional<codexAutoCommitError> codexCommitOneChange(const base::ContextPtr& ctx, const std::string& apiKey,
                                                         const codexUncommittedScriptChange& change);
std::chrono::nanoseconds codexSaveTimeLeft(const base::ContextPtr& ctx);

// The commit run of one save. `stopped` reports every sendable change as stopped and
// sends nothing.
codexAutoCommitResult commitCodexTurnEndChanges(session::ClaudeSession& s, uint64_t generation, int64_t messageIndex,
                                                const std::vector<codexUncommittedScriptChange>& changes,
                                                bool incomplete, bool stopped);

}  // namespace kavrino::sourcecontrol
