/*
 * Decodes one output line, or one raw member of it, by walking the JSON text instead of building a
 * tree. Each record type has a table that pairs a key with a setter. decodeRecord looks up each
 * member there and hands the setter the value's raw text, and one setter returning false fails the
 * whole decode. Members kept as raw text are decoded later, on request, by the shape functions
 * further down, which use the same table scheme. The public functions first reduce their input to
 * the span of a single JSON value, because the helpers expect one.
 */
#include "claude/stream_event.h"

#include <algorithm>
#include <array>

#include "session/json_scan.h"

namespace kavrino::claude {
namespace {

using session::jsonscan::Kind;

// Accepts a value of any kind, so a raw member cannot fail the line through its type. The text is
// copied, so the record does not point into the input line.
bool readRaw(std::string_view value, std::string& out) {
  out.assign(value);
  return true;
}

// One table row. The setter is a plain function pointer, so it has to be a lambda without
// captures, and it returns false to reject the value.
template <class T>
struct Field {
  std::string_view name;
  bool (*set)(T&, std::string_view);
};

// Finds the field for a raw key: an exact match first, then one without regard to case.
template <class T, size_t N>
const Field<T>* findField(const std::array<Field<T>, N>& fields, std::string_view rawKey) {
  // An exact match anywhere in the table must win over an earlier row that differs only in case,
  // hence two passes instead of one.
  for (const auto& f : fields) {
    if (session::jsonscan::keyEquals(rawKey, f.name, true)) return &f;
  }
  // For example "Stop_Reason" matches no row exactly and is then found here as "stop_reason".
  for (const auto& f : fields) {
    if (session::jsonscan::keyEquals(rawKey, f.name, false)) return &f;
  }
  return nullptr;
}

// Decodes an object (or null) into a record through its field table.
template <class T, size_t N>
bool decodeRecord(std::string_view value, const std::array<Field<T>, N>& fields, T& out) {
  Kind k = session::jsonscan::kindOf(value);
  // Null succeeds without touching the record. A caller that needs old contents gone has to reset
  // them itself.
  if (k == Kind::Null) return true;
  if (k != Kind::Object) return false;
  return session::jsonscan::forEachMember(value, [&](std::string_view rawKey, std::string_view v) {
    const Field<T>* f = findField(fields, rawKey);
    // A key without a row counts as success, so members unknown to the table do not fail the line.
    return !f || f->set(out, v);
  });
}

// Decodes a list (or null) of records.
template <class T, size_t N>
bool decodeRecordList(std::string_view value, const std::array<Field<T>, N>& fields, std::vector<T>& out) {
  Kind k = session::jsonscan::kindOf(value);
  if (k == Kind::Null) return true;
  if (k != Kind::Array) return false;
  return session::jsonscan::forEachItem(value, [&](std::string_view item) {
    // Each item starts from an empty record. A null item therefore adds an empty one, and
    // [{...},null] gives two records; callers skip it by testing Type.
    T record{};
    // One bad item fails the whole list. Records before it are already in the output, so the
    // callers drop their list on failure.
    if (!decodeRecord(item, fields, record)) return false;
    out.push_back(std::move(record));
    return true;
  });
}

// These macros exist because the lambda needs the member's name as a token. They are undefined
// again after the last table, which sits inside decodeDeltaRecord.
#define KV_STRING(T, key, member) \
  Field<T> { key, [](T& r, std::string_view v) { return session::jsonscan::readString(v, r.member); } }
#define KV_RAW(T, key, member) \
  Field<T> { key, [](T& r, std::string_view v) { return readRaw(v, r.member); } }
#define KV_BOOL(T, key, member) \
  Field<T> { key, [](T& r, std::string_view v) { return session::jsonscan::readBool(v, r.member); } }

// Must be declared before kEventFields, whose "content_block" setter refers to it.
const std::array<Field<ContentBlockInfo>, 5> kContentBlockFields = {{
    KV_STRING(ContentBlockInfo, "type", Type),
    KV_STRING(ContentBlockInfo, "id", ID),
    KV_STRING(ContentBlockInfo, "name", Name),
    KV_RAW(ContentBlockInfo, "input", Input),
    KV_STRING(ContentBlockInfo, "tool_use_id", ToolUseID),
}};

const std::array<Field<claudeInitMCPServer>, 2> kMCPServerFields = {{
    KV_STRING(claudeInitMCPServer, "name", Name),
    KV_STRING(claudeInitMCPServer, "status", Status),
}};

// The size is written out and has to follow the rows. Too small does not compile; too large does,
// but leaves rows with an empty name and a null setter.
const std::array<Field<ClaudeStreamEvent>, 30> kEventFields = {{
    KV_STRING(ClaudeStreamEvent, "type", Type),
    KV_STRING(ClaudeStreamEvent, "subtype", Subtype),
    KV_RAW(ClaudeStreamEvent, "message", Message),
    KV_STRING(ClaudeStreamEvent, "result", Result),
    KV_STRING(ClaudeStreamEvent, "text", Text),
    KV_STRING(ClaudeStreamEvent, "data", Data),
    KV_STRING(ClaudeStreamEvent, "stop_reason", StopReason),
    KV_STRING(ClaudeStreamEvent, "tool_use_id", ToolUseID),
    KV_STRING(ClaudeStreamEvent, "name", Name),
    KV_RAW(ClaudeStreamEvent, "input", Input),
    KV_RAW(ClaudeStreamEvent, "content", Content),
    KV_STRING(ClaudeStreamEvent, "role", Role),
    Field<ClaudeStreamEvent>{"content_block",
                             [](ClaudeStreamEvent& r, std::string_view v) {
                               // decodeRecord would accept null too, but would then store a block
                               // with empty fields. Resetting keeps "no block" distinct from
                               // "empty block", which the interpreter tests for.
                               if (session::jsonscan::kindOf(v) == Kind::Null) {
                                 r.ContentBlock.reset();
                                 return true;
                               }
                               ContentBlockInfo info;
                               if (!decodeRecord(v, kContentBlockFields, info)) return false;
                               r.ContentBlock = std::move(info);
                               return true;
                             }},
    KV_STRING(ClaudeStreamEvent, "parent_tool_use_id", ParentToolUseID),
    KV_STRING(ClaudeStreamEvent, "summary", Summary),
    KV_STRING(ClaudeStreamEvent, "task_id", TaskID),
    KV_STRING(ClaudeStreamEvent, "task_type", TaskType),
    KV_STRING(ClaudeStreamEvent, "subagent_type", SubagentType),
    KV_BOOL(ClaudeStreamEvent, "is_backgrounded", IsBackgrounded),
    KV_STRING(ClaudeStreamEvent, "status", Status),
    KV_RAW(ClaudeStreamEvent, "patch", Patch),
    KV_RAW(ClaudeStreamEvent, "tool_use_result", ToolUseResult),
    KV_STRING(ClaudeStreamEvent, "description", Description),
    KV_RAW(ClaudeStreamEvent, "usage", Usage),
    KV_STRING(ClaudeStreamEvent, "last_tool_name", LastToolName),
    KV_STRING(ClaudeStreamEvent, "prompt", Prompt),
    KV_BOOL(ClaudeStreamEvent, "is_error", IsError),
    KV_STRING(ClaudeStreamEvent, "uuid", UUID),
    Field<ClaudeStreamEvent>{"mcp_servers",
                             [](ClaudeStreamEvent& r, std::string_view v) {
                               std::vector<claudeInitMCPServer> servers;
                               if (!decodeRecordList(v, kMCPServerFields, servers)) return false;
                               // Null leaves the list as it was, while [] replaces it with an
                               // empty one.
                               if (session::jsonscan::kindOf(v) != Kind::Null) r.MCPServers = std::move(servers);
                               return true;
                             }},
    Field<ClaudeStreamEvent>{"num_turns",
                             [](ClaudeStreamEvent& r, std::string_view v) { return session::jsonscan::readInt(v, r.NumTurns); }},
}};

// Blocks of other types decode here as well, with their extra keys ignored and an empty Text. The
// same content list can thus be read once for its text and once for its tools.
const std::array<Field<TextBlock>, 2> kTextBlockFields = {{
    KV_STRING(TextBlock, "type", Type),
    KV_STRING(TextBlock, "text", Text),
}};

const std::array<Field<ToolBlock>, 5> kToolBlockFields = {{
    KV_STRING(ToolBlock, "type", Type),
    KV_STRING(ToolBlock, "name", Name),
    KV_STRING(ToolBlock, "id", ID),
    KV_STRING(ToolBlock, "tool_use_id", ToolUseID),
    KV_RAW(ToolBlock, "input", Input),
}};

// "is_error" stays without a value when absent, which differs from false: toolResultSucceeded then
// judges by the content.
const std::array<Field<ToolResultBlock>, 4> kToolResultBlockFields = {{
    KV_STRING(ToolResultBlock, "type", Type),
    KV_STRING(ToolResultBlock, "tool_use_id", ToolUseID),
    KV_RAW(ToolResultBlock, "content", Content),
    KV_BOOL(ToolResultBlock, "is_error", IsError),
}};

// The "content" list of an object, decoded with the given block fields.
template <class T, size_t N>
std::optional<std::vector<T>> decodeContentListInObject(std::string_view raw, const std::array<Field<T>, N>& fields) {
  auto span = session::jsonscan::valueSpan(raw);
  if (!span) return std::nullopt;
  Kind k = session::jsonscan::kindOf(*span);
  std::vector<T> blocks;
  // Null and an object without "content" give an empty list, whereas a string or a bare list gives
  // nullopt. onAssistant and resultText try the raw text as a plain string after nullopt.
  if (k == Kind::Null) return blocks;
  if (k != Kind::Object) return std::nullopt;
  bool ok = session::jsonscan::forEachMember(*span, [&](std::string_view rawKey, std::string_view v) {
    if (!session::jsonscan::keyEquals(rawKey, "content", false)) return true;
    // Without this, a repeated "content" key would append its blocks to those of the first; now
    // the last list stands alone.
    blocks.clear();
    return decodeRecordList(v, fields, blocks);
  });
  if (!ok) return std::nullopt;
  return blocks;
}

// The counterpart for a list without an enclosing object. Null again gives an empty list, and an
// object or string gives nullopt.
template <class T, size_t N>
std::optional<std::vector<T>> decodeBareList(std::string_view raw, const std::array<Field<T>, N>& fields) {
  auto span = session::jsonscan::valueSpan(raw);
  if (!span) return std::nullopt;
  std::vector<T> blocks;
  if (!decodeRecordList(*span, fields, blocks)) return std::nullopt;
  return blocks;
}

}  // namespace

base::Result<ClaudeStreamEvent> decodeClaudeStreamEvent(std::string_view line) {
  auto span = session::jsonscan::valueSpan(line);
  // Covers empty input, broken syntax and text after the value, such as {"type":"a"} trailing.
  if (!span) return base::fail(base::Error("invalid JSON", "json"));
  ClaudeStreamEvent ev;
  Kind k = session::jsonscan::kindOf(*span);
  // A bare null is a valid event with an empty Type, which the interpreter logs as unhandled.
  if (k == Kind::Null) return ev;
  if (k != Kind::Object) return base::fail(base::Error("stream event is not a JSON object", "json"));
  if (!decodeRecord(*span, kEventFields, ev)) {
    return base::fail(base::Error("stream event member has the wrong type", "json"));
  }
  return ev;
}

std::optional<std::vector<TextBlock>> decodeTextBlocksInObject(std::string_view raw) {
  return decodeContentListInObject(raw, kTextBlockFields);
}

std::optional<std::vector<TextBlock>> decodeTextBlockList(std::string_view raw) {
  return decodeBareList(raw, kTextBlockFields);
}

std::optional<std::vector<ToolBlock>> decodeToolBlocksInObject(std::string_view raw) {
  return decodeContentListInObject(raw, kToolBlockFields);
}

std::optional<std::vector<ToolBlock>> decodeToolBlockList(std::string_view raw) {
  return decodeBareList(raw, kToolBlockFields);
}

std::optional<std::vector<ToolResultBlock>> decodeToolResultBlocksInObject(std::string_view raw) {
  return decodeContentListInObject(raw, kToolResultBlockFields);
}

// Counts by the same test onUser applies before it handles a block, so blocks that onUser skips do
// not matter here. With two usable results the view is empty, since the record could belong to
// either. The view points into the event, which must outlive it.
std::string_view toolUseResultOfOnlyResult(const ClaudeStreamEvent& ev, const std::vector<ToolResultBlock>& blocks) {
  auto results = std::count_if(blocks.begin(), blocks.end(),
                               [](const ToolResultBlock& b) { return b.Type == "tool_result" && !b.ToolUseID.empty(); });
  return results == 1 ? std::string_view(ev.ToolUseResult) : std::string_view();
}

// Takes the whole line because ClaudeStreamEvent has no member for "delta". A line without that
// key gives an empty record, not nullopt, so callers have to check Type as well.
std::optional<DeltaRecord> decodeDeltaRecord(std::string_view line) {
  static const std::array<Field<DeltaRecord>, 2> kDeltaFields = {{
      KV_STRING(DeltaRecord, "type", Type),
      KV_STRING(DeltaRecord, "text", Text),
  }};
  auto span = session::jsonscan::valueSpan(line);
  if (!span) return std::nullopt;
  DeltaRecord delta;
  Kind k = session::jsonscan::kindOf(*span);
  if (k == Kind::Null) return delta;
  if (k != Kind::Object) return std::nullopt;
  bool ok = session::jsonscan::forEachMember(*span, [&](std::string_view rawKey, std::string_view v) {
    if (!session::jsonscan::keyEquals(rawKey, "delta", false)) return true;
    // decodeRecord overwrites just the members it meets, so a repeated "delta" would otherwise mix
    // with the earlier one.
    delta = DeltaRecord{};
    return decodeRecord(v, kDeltaFields, delta);
  });
  if (!ok) return std::nullopt;
  return delta;
}

#undef KV_STRING
#undef KV_RAW
#undef KV_BOOL

// Objects and lists give nullopt, which lets callers try a member as plain text after its list
// shape failed.
std::optional<std::string> decodeJSONString(std::string_view raw) {
  auto span = session::jsonscan::valueSpan(raw);
  if (!span) return std::nullopt;
  std::string out;
  if (!session::jsonscan::readString(*span, out)) return std::nullopt;
  return out;
}

// Later text blocks are dropped: of "a" and "b" only "a" comes back.
std::string firstText(const std::vector<TextBlock>& blocks) {
  for (const auto& b : blocks) {
    if (b.Type == "text" && !b.Text.empty()) return b.Text;
  }
  return "";
}

}  // namespace kavrino::claude
