// ClaudeStreamEvent: one decoded line of the Claude Code CLI's stream-json output, and
// the shapes that the interpreters decode from its raw members.
//
// Decoding follows the CLI's own JSON conventions: unknown keys are ignored, null leaves
// a member empty, keys match exactly or else without regard to case, and a member of the
// wrong type fails the whole line. Raw members keep their JSON text unchanged (a JSON
// null is kept as "null").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrino::claude {

struct ContentBlockInfo {
  std::string Type;
  std::string ID;
  std::string Name;
  std::string Input;  // raw JSON
  std::string ToolUseID;
};

struct claudeInitMCPServer {
  std::string Name;
  std::string Status;
};

struct ClaudeStreamEvent {
  std::string Type;
  std::string Subtype;
  std::string Message;  // raw JSON
  std::string Result;
  std::string Text;
  std::string Data;
  std::string StopReason;
  std::string ToolUseID;
  std::string Name;
  std::string Input;    // raw JSON
  std::string Content;  // raw JSON
  std::string Role;
  std::optional<ContentBlockInfo> ContentBlock;
  std::string ParentToolUseID;
  std::string Summary;
  std::string TaskID;
  std::string TaskType;
  std::string SubagentType;
  std::optional<bool> IsBackgrounded;
  std::string Status;
  std::string Patch;  // raw JSON
  std::string ToolUseResult;  // raw JSON: the CLI's own record of a tool's outcome
  std::string Description;
  std::string Usage;  // raw JSON
  std::string LastToolName;
  std::string Prompt;
  // Absent when the CLI did not say; a tool result's own verdict when present.
  std::optional<bool> IsError;
  std::string UUID;
  std::vector<claudeInitMCPServer> MCPServers;
  std::optional<int64_t> NumTurns;
};

// Decodes one output line. Fails with a short reason when the line is not one JSON value
// or a member has the wrong type.
base::Result<ClaudeStreamEvent> decodeClaudeStreamEvent(std::string_view line);

struct TextBlock {
  std::string Type;
  std::string Text;
};

struct ToolBlock {
  std::string Type;
  std::string Name;
  std::string ID;
  std::string ToolUseID;
  std::string Input;  // raw JSON
  // The block's tool identifier: its id, or its tool_use_id when the id is empty.
  const std::string& toolID() const { return ID.empty() ? ToolUseID : ID; }
};

struct ToolResultBlock {
  std::string Type;
  std::string ToolUseID;
  std::string Content;  // raw JSON; empty when absent
  std::optional<bool> IsError;
};

// Shapes of raw members; nullopt when the raw text does not decode as that shape.
// "InObject" reads the "content" list of an object ({"content": [...]}), "List" a bare list.
std::optional<std::vector<TextBlock>> decodeTextBlocksInObject(std::string_view raw);
std::optional<std::vector<TextBlock>> decodeTextBlockList(std::string_view raw);
std::optional<std::vector<ToolBlock>> decodeToolBlocksInObject(std::string_view raw);
std::optional<std::vector<ToolBlock>> decodeToolBlockList(std::string_view raw);
std::optional<std::vector<ToolResultBlock>> decodeToolResultBlocksInObject(std::string_view raw);
// The event's "tool_use_result" for its result blocks: the record belongs to the event, so
// it is told only when exactly one tool result is among them; else empty.
std::string_view toolUseResultOfOnlyResult(const ClaudeStreamEvent& ev, const std::vector<ToolResultBlock>& blocks);
// The "delta" of a whole content block delta line: its type and text.
struct DeltaRecord {
  std::string Type;
  std::string Text;
};
std::optional<DeltaRecord> decodeDeltaRecord(std::string_view line);
// A raw member that is a JSON string (or null, giving the empty text).
std::optional<std::string> decodeJSONString(std::string_view raw);

// The first block of type "text" with a non-empty text; empty when none.
std::string firstText(const std::vector<TextBlock>& blocks);

}  // namespace kavrino::claude
