// Readers of the items in Codex app-server notifications: tolerant field lookups (snake
// or camel case, item under params.item or in params itself), the canonical item type,
// the success test of a completed item, assistant-text extraction and the merge of
// streamed and completed text, and the working hint the desktop shows while the agent
// works. Pure functions; safe on any task.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "feed/shell_analysis.h"

namespace kavrino::feed {

// The value trimmed when it is text, else empty.
std::string codexString(const base::Json& value);
// The value of the first listed key that exists and is not null; null when none does.
base::Json codexField(const base::Json& item, std::initializer_list<std::string_view> keys);
// codexString of codexField: a present value that is not text reads as empty.
std::string codexFieldString(const base::Json& item, std::initializer_list<std::string_view> keys);
std::string codexFirstNonEmpty(std::initializer_list<std::string_view> texts);
// params.item when that is a non-empty object, else params.
base::Json codexNotificationItem(const base::Json& params);
// The object itself, or the object a text decodes to; null otherwise.
base::Json codexJSONMap(const base::Json& value);
std::vector<std::string> codexStringSlice(const base::Json& value);
// The thread (threadId, else thread.id) and turn (turnId, else turn.id) identifiers
// that a notification's params or a response's result carry; trimmed, empty when none.
std::string codexAppServerThreadID(const base::Json& value);
std::string codexAppServerTurnID(const base::Json& value);
// threadId, thread.id, then conversationId.
std::string codexProviderConversationID(const base::Json& params);
// The item's `type`, else its `kind` when `type` is absent or null.
std::string codexItemKind(const base::Json& item);
std::string codexCanonicalItemType(std::string_view kind);
std::string codexCanonicalCollabToolName(std::string_view name);
bool codexItemCompletedSuccessfully(const base::Json& item);
bool codexValuePresent(const base::Json& value);
std::string codexExtractAgentMessageText(const base::Json& value);
std::string codexCompletedAgentMessageText(std::string_view streamed, std::string_view completed);
bool codexItemIsUserMessage(const base::Json& item);
bool codexItemWidensSilenceBudget(const base::Json& item);
bool codexCompletedParentToolWork(const base::Json& item, bool fromChild);
// event is "item.started", "item.completed" or "item.updated" (any case).
StatusHint codexWorkingHint(const base::Json& item, std::string_view event);
std::string codexScriptChangeDetail(const base::Json& item);
bool codexShouldSuppressCommandHint(std::string_view command);
StatusHint codexMCPToolHint(std::string_view server, std::string_view tool, const base::Json& arguments);
StatusHint codexCollabToolHint(const base::Json& item);
bool codexLooksLikePlaytestSubagentPrompt(std::string_view prompt);
std::string codexStudioCommandFromItem(const base::Json& item);

}  // namespace kavrino::feed
