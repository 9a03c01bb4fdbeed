// The records exchanged with the desktop application over its WebSocket: StreamMessage
// out, InferenceRequest in. One JSON object per text frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::desktopwire {

// A message to the desktop application. Every key but "type" is left out when empty;
// session_processing is written whenever it is set. Keys in declaration order.
struct StreamMessage {
  std::string Type{};
  std::string SessionID{};
  int64_t MessageIndex = 0;
  std::string ToolUseID{};
  std::string Content{};  // raw JSON text, passed through; empty when absent
  std::string Error{};
  std::string ErrorCode{};
  std::string Reason{};
  int64_t ClientSentAtMS = 0;
  std::string RequestID{};
  bool QueueForNextTurn = false;
  std::optional<bool> SessionProcessing{};
  std::string ClaudeSessionID{};
  std::string CodexThreadID{};
  bool HasHistory = false;
  bool ContextReset = false;
  std::map<int64_t, std::string> TurnCheckpoints{};
};

// Compact JSON of the message. Content that is not valid JSON is written as null rather
// than corrupting the frame.
std::string encode(const StreamMessage& m);

bool isTerminalStreamType(std::string_view type);

struct PromptImage {
  std::string MimeType{};
  std::string Data{};  // base64
  std::string File{};  // where the image was saved; never in JSON
};

// The note that ends a prompt with attached images saved as files, for tools that need a
// path; empty when no image has a file.
std::string promptImageFilesNote(const std::vector<PromptImage>& images);

// A file attached to a prompt (a video uploaded beforehand). `missing` is set by the
// sanitiser when the file is no longer on this computer; it is never in JSON.
struct PromptAttachment {
  std::string Type{};
  std::string ID{};
  std::string Path{};
  std::string Name{};
  std::string MimeType{};
  double Duration = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  double FPS = 0;
  int64_t Size = 0;
  bool missing = false;
};

struct ChatMessage {
  std::string Role;
  std::string Content;
};

// A message from the desktop application; "type" selects the operation (empty for a
// prompt). Records owned by other subsystems travel as JSON values until those read them.
struct InferenceRequest {
  std::string Type;
  std::string Prompt;
  std::vector<PromptImage> Images;
  std::vector<PromptAttachment> Attachments;
  std::string SessionID;
  std::string Provider;
  std::string ProjectDir;
  std::string APIKey;
  std::string Model;
  std::string ReasoningLevel;
  std::string ServiceTier;
  std::string CodexPlaytestSubagentModel;
  std::optional<bool> UseKavrinoCredits;
  std::optional<bool> BringYourOwnAISubscription;
  std::optional<bool> ClaudeAPIProxyEnabled;
  std::string KavrinoCreditRoutePriority;
  int64_t MessageIndex = 0;
  std::optional<bool> AutoPlaytest;
  std::vector<ChatMessage> Messages;
  bool Rewind = false;
  std::string CustomPrompt;
  std::string ClaudeSessionID;
  std::string CodexThreadID;
  bool CodexRewindStrict = false;
  bool HasHistory = false;
  int64_t ClientSentAtMS = 0;
  std::string RequestID;
  bool SteerRejectionSupported = false;
  std::map<int64_t, std::string> TurnCheckpoints;
  base::Json SourcecontrolState;  // object or null
  std::string ToolUseID;
  std::string Action;
  std::string Feedback;
  std::map<std::string, std::string> Answers;
  std::optional<bool> DiscordRPCEnabled;
  std::optional<bool> AddKavrinoMCPServer;
  std::optional<base::Json> RenderStyle;
  std::vector<base::Json> MCPServers;
  // Absent or null: no list (the session keeps its skill set); [] is the empty list.
  std::optional<std::vector<base::Json>> Skills;
  std::string SkillsFingerprint;
  std::string ModelLabel;
  bool AgentTextStream = false;
};

// Decodes one frame straight from its text: members no field uses are checked and
// skipped, never built, and what the fields keep is bounded by the message's budget
// (base::BuildBudget::forMessage), so that a message of any shape holds at most three
// times its size while it is read; past the budget the error has kind "too_large". Keys
// match exactly or, failing that, without regard to case, and are taken in the order
// written (a later member of the same name replaces what an earlier one set); null leaves
// a field as it is; a value of the wrong type fails the whole decode.
base::Result<InferenceRequest> decodeInferenceRequest(std::string_view frame);

// use_kavrino_credits when present, else the negation of bring_your_own_ai_subscription
// when present, else off.
bool creditsMode(const InferenceRequest& r);

}  // namespace kavrino::desktopwire
