// Token accounting of either engine turned into the "context_window_usage" stream
// message (how many tokens the agent's last model call used and how large the model's
// context window is; counts only, no percentages), and the "kavrino_credits_cost"
// message for managed credits charged in a turn. Also small JSON number readers and the
// Codex home folder.
//
// Claude lines are handled on the session's output-reader task; the session's context
// fields are read and written under its mu, never while the callback runs. The Codex
// path and the credits cost keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::feed {

struct contextWindowUsagePayload {
  std::string provider;
  std::string source;
  std::string model;
  int64_t usedTokens = 0;
  int64_t totalProcessedTokens = 0;
  int64_t maxTokens = 0;
  int64_t contextWindow = 0;
  int64_t maxOutputTokens = 0;
  int64_t inputTokens = 0;
  int64_t cachedInputTokens = 0;
  int64_t outputTokens = 0;
  int64_t reasoningOutputTokens = 0;
  int64_t lastUsedTokens = 0;
  int64_t lastInputTokens = 0;
  int64_t lastCachedInputTokens = 0;
  int64_t lastOutputTokens = 0;
  int64_t lastReasoningOutputTokens = 0;
  int64_t cacheCreationInputTokens = 0;
  int64_t cacheReadInputTokens = 0;
  int64_t toolUses = 0;
  int64_t durationMs = 0;
  bool compactsAutomatically = false;
};

// JSON text; every key but provider, source and usedTokens is left out when zero.
std::string encodeContextWindowUsage(const contextWindowUsagePayload& p);

struct claudeUsageBreakdown {
  int64_t total_tokens = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t tool_uses = 0;
  int64_t duration_ms = 0;
  std::vector<claudeUsageBreakdown> iterations;
};

struct SelectedModelUsage {
  std::string key;
  int64_t contextWindow = 0;
  int64_t maxOutputTokens = 0;
};

// Emitters; each sends nothing and answers false without a callback.
bool emitContextWindowUsage(const session::StreamCallback& callback, const contextWindowUsagePayload& payload);
void emitClaudeContextUsageFromRawLine(session::ClaudeSession& session, std::string_view rawLine, std::string_view model,
                                       const session::StreamCallback& callback);
bool emitCodexContextUsageFromEvent(const base::Json& event, std::string_view model,
                                    const session::StreamCallback& callback);
bool emitKavrinoCreditsCost(const session::StreamCallback& callback, double credits);

// Session state.
void resetClaudeContextWindowTurnState(session::ClaudeSession& session);
std::pair<int64_t, std::shared_ptr<contextWindowUsagePayload>> getClaudeContextWindowState(session::ClaudeSession& session);
void setClaudeLastKnownContextWindow(session::ClaudeSession& session, int64_t window);
void rememberClaudeContextUsage(session::ClaudeSession& session, const contextWindowUsagePayload& payload);

// Extractors and builders.
std::optional<contextWindowUsagePayload> extractClaudeContextUsage(session::ClaudeSession& session,
                                                                   std::string_view rawLine, std::string_view model);
std::optional<contextWindowUsagePayload> buildClaudeContextWindowPayload(const base::Json& usage, std::string_view model,
                                                                         std::string_view source, int64_t window,
                                                                         int64_t maxOutput);
std::optional<base::Json> parseUsageMap(std::string_view raw);
claudeUsageBreakdown claudeContextUsageFromUsageMap(const base::Json& usage);
std::vector<claudeUsageBreakdown> claudeUsageIterationsFromJSONMap(const base::Json& usage);
std::optional<SelectedModelUsage> selectClaudeModelUsage(const base::Json& modelUsage, std::string_view model);
std::string normalizeClaudeUsageModel(std::string_view name);
std::optional<contextWindowUsagePayload> extractCodexContextUsage(const base::Json& event, std::string_view model);
std::optional<contextWindowUsagePayload> buildCodexContextWindowPayload(std::string_view model, std::string_view source,
                                                                        const base::Json& usage);
int64_t codexContextUsedTokensFromUsageMap(const base::Json& usage);

// Shared helpers.
int64_t int64FromJSONMap(const base::Json& object, std::string_view key);
int64_t firstInt64FromJSONMap(const base::Json& object, std::initializer_list<std::string_view> keys);
std::optional<base::Json> mapFromInterface(const base::Json& value);
std::string codexHomeDir();

}  // namespace kavrino::feed
