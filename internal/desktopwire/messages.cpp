/*
 * Turns outgoing stream messages into JSON text and incoming frames into an InferenceRequest.
 * encode builds its text by hand in a fixed order of keys. decodeInferenceRequest walks the frame
 * with a JsonCursor: it looks up a member's reader by name, and the reader moves the cursor past
 * the value, storing it through RequestFields. The cursor and the BuildBudget are shared by all
 * readers, so a value must be consumed exactly once and its memory charged. The first type error
 * is remembered and reported after the walk. Small helpers beside these answer questions about
 * message types, credits and image files.
 */
#include "internal/desktopwire/messages.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_cursor.h"
#include "base/json_members.h"
#include "base/strings.h"

namespace kavrino::desktopwire {

using base::Json;

namespace {

std::string checkpointsJson(const std::map<int64_t, std::string>& m) {
  // Object keys are the indexes in decimal, sorted as text, like a map encoder sorts.
  std::map<std::string, std::string> byText;
  // Text order differs from number order: indexes 2 and 10 come out as "10", then "2".
  for (const auto& [k, v] : m) byText[std::to_string(k)] = v;
  std::string out = "{";
  for (const auto& [k, v] : byText) {
    if (out.size() > 1) out += ',';
    out += base::jsonQuote(k) + ":" + base::jsonQuote(v);
  }
  return out + "}";
}

}  // namespace

// "type" is written even when empty, so the members after it can begin with a comma.
std::string encode(const StreamMessage& m) {
  std::string out = "{\"type\":" + base::jsonQuote(m.Type);
  base::addStringIfSet(out, "session_id", m.SessionID);
  base::addIntIfSet(out, "message_index", m.MessageIndex);
  base::addStringIfSet(out, "tool_use_id", m.ToolUseID);
  if (!m.Content.empty()) {
    out += ",\"content\":";
    // Content is JSON text placed in the message as a value. Text that does not parse, such as
    // abc, becomes null, because copying it would break the whole message.
    out += Json::accept(m.Content) ? base::compactJson(m.Content) : "null";
  }
  base::addStringIfSet(out, "error", m.Error);
  base::addStringIfSet(out, "error_code", m.ErrorCode);
  base::addStringIfSet(out, "reason", m.Reason);
  base::addIntIfSet(out, "client_sent_at_ms", m.ClientSentAtMS);
  base::addStringIfSet(out, "request_id", m.RequestID);
  base::addTrueIfSet(out, "queue_for_next_turn", m.QueueForNextTurn);
  // An optional: false is written as false, unlike the flags around it, which appear only when
  // true.
  if (m.SessionProcessing) out += fmt::format(",\"session_processing\":{}", *m.SessionProcessing);
  base::addStringIfSet(out, "claude_session_id", m.ClaudeSessionID);
  base::addStringIfSet(out, "codex_thread_id", m.CodexThreadID);
  base::addTrueIfSet(out, "has_history", m.HasHistory);
  base::addTrueIfSet(out, "context_reset", m.ContextReset);
  if (!m.TurnCheckpoints.empty()) out += ",\"turn_checkpoints\":" + checkpointsJson(m.TurnCheckpoints);
  out += '}';
  return out;
}

bool isTerminalStreamType(std::string_view type) { return type == "done" || type == "error" || type == "stopped"; }

// UseKavrinoCredits wins whenever it is present, even as false. Failing that, the answer is the
// opposite of BringYourOwnAISubscription, and with neither field sent it is false. So both fields
// sent as false give false, although the second one alone would give true.
bool creditsMode(const InferenceRequest& r) {
  if (r.UseKavrinoCredits) return *r.UseKavrinoCredits;
  if (r.BringYourOwnAISubscription) return !*r.BringYourOwnAISubscription;
  return false;
}

namespace {

using Kind = base::JsonCursor::Kind;

// A member of a JSON object read as a map entry: the tree node's own header and its heap
// block, besides the pair.
constexpr size_t kMapNodeOverhead = 48;

// Up to 15 bytes are counted as fitting inside the string object and cost nothing; a 16-byte name
// costs 16 plus the overhead.
size_t heapBytes(const std::string& s) { return s.size() > 15 ? s.size() + base::JsonCursor::kHeapStringOverhead : 0; }

// The request's fields as the cursor reaches them. A value of the wrong type spoils the
// decode, but it is skipped and the other fields are still read, as the desktop
// application's own decoder does. Every string, list and kept value is charged to the
// message's budget.
class RequestFields {
 public:
  RequestFields(base::JsonCursor& c, base::BuildBudget& budget) : c_(c), budget_(budget) {}

  base::JsonCursor& cursor() { return c_; }
  const std::optional<std::string>& firstError() const { return firstError_; }

  // Keeps the first complaint only and does not move the cursor, so it suits a value that has been
  // read already. mismatch is for one that has not: it also skips the value, without which the
  // next member would be read from the wrong place.
  void note(std::string_view key, std::string_view want) {
    if (!firstError_) firstError_ = fmt::format("json: cannot unmarshal into field {} of type {}", key, want);
  }
  void mismatch(std::string_view key, std::string_view want) {
    note(key, want);
    c_.skipValue();
  }
  // A refusal is passed to the cursor's failTooLarge, so decodeInferenceRequest reports it as the
  // cursor's error and not as a wrong type.
  bool charge(size_t bytes) { return budget_.take(bytes) || c_.failTooLarge(); }

  // null leaves every field as it is.
  bool null() { return c_.peek() == Kind::Null && c_.readNull(); }

  void text(std::string_view key, std::string& out) {
    if (null()) return;
    if (c_.peek() != Kind::String) return mismatch(key, "string");
    c_.readString(out, &budget_);
  }
  void flag(std::string_view key, bool& out) {
    if (null()) return;
    if (c_.peek() != Kind::Bool) return mismatch(key, "bool");
    c_.readBool(out);
  }
  void optFlag(std::string_view key, std::optional<bool>& out) {
    if (null()) return;
    if (c_.peek() != Kind::Bool) return mismatch(key, "bool");
    bool v = false;
    if (c_.readBool(v)) out = v;
  }
  // Integers only: a fraction, an exponent or a value past int64 does not fit.
  void integer(std::string_view key, int64_t& out) {
    if (null()) return;
    std::string_view token;
    if (c_.peek() != Kind::Number) return mismatch(key, "int");
    if (!c_.readNumber(token)) return;
    if (auto v = base::JsonCursor::int64Of(token)) {
      out = *v;
    } else {
      // This is note and not mismatch because readNumber has already moved past the token, and
      // skipping again would swallow what follows. A value of 1.5 ends up here and the field keeps
      // its old value.
      note(key, "int");
    }
  }
  void real(std::string_view key, double& out) {
    if (null()) return;
    std::string_view token;
    if (c_.peek() != Kind::Number) return mismatch(key, "float64");
    if (c_.readNumber(token)) out = base::JsonCursor::doubleOf(token);
  }
  // An object kept as a value; null is kept as null.
  void objectValue(std::string_view key, base::Json& out) {
    const Kind kind = c_.peek();
    if (kind != Kind::Object && kind != Kind::Null) return mismatch(key, "object");
    // Built aside so that a value cut short by an error or the budget does not replace the old
    // one.
    base::Json value;
    if (c_.readJson(value, budget_)) out = std::move(value);
  }
  // A list replaces what an earlier one of the same name set. Its room is charged, and
  // reserved, for its exact length before any element is read, so that a dense list is
  // refused before it is built.
  template <class T, class Item>
  void list(std::string_view key, std::vector<T>& out, Item&& item) {
    if (null()) return;
    if (c_.peek() != Kind::Array) return mismatch(key, "array");
    // Measured before beginArray, while the cursor still stands at the list. 1000 elements charge
    // 1000 * sizeof(T) at once; strings inside them are charged later, as they are read.
    const size_t length = c_.arrayLength();
    if (!charge(length * sizeof(T))) return;
    std::vector<T> items;
    items.reserve(length);
    c_.beginArray();
    while (c_.nextElement()) items.push_back(item(*this));
    // A failed cursor leaves the old list in place. An element of the wrong type does not fail it:
    // the list is stored with an empty element there, and the noted error refuses the request at
    // the end.
    if (!c_.failed()) out = std::move(items);
  }
  // The members of an object, each handed to member(name); false when the value is no
  // object (nothing is read then) or is null.
  template <class Member>
  bool members(std::string_view key, std::string_view want, Member&& member) {
    if (null()) return false;
    if (c_.peek() != Kind::Object) {
      mismatch(key, want);
      return false;
    }
    // member must consume the value of the name it gets, by reading or skipping it. name is one
    // buffer filled again for the next member, so a callback that wants to keep it has to copy it.
    c_.beginObject();
    std::string name;
    // A name may be kept (an answer's question), so each is charged as it is read.
    while (c_.nextMember(name, &budget_)) member(name);
    return true;
  }

 private:
  base::JsonCursor& c_;
  base::BuildBudget& budget_;
  std::optional<std::string> firstError_;
};

// One element of a list of records: null is an empty record, any other kind than an
// object spoils the decode; members of other names are skipped.
template <class T, class Member>
T record(RequestFields& f, std::string_view key, std::string_view want, Member&& member) {
  T out;
  if (f.null()) return out;
  // member returns true once it has consumed the value; false hands it back to be skipped here. A
  // wrong kind gives a default T, as null does, which keeps the list's length equal to the one
  // reserved.
  f.members(key, want, [&](const std::string& name) {
    if (!member(name, out)) f.cursor().skipValue();
  });
  return out;
}

bool isName(const std::string& name, std::string_view want) { return base::equalFoldAscii(name, want); }

// When the value is no object, the error is noted and null is returned, so a list keeps one entry
// per element.
base::Json keptObject(RequestFields& f, std::string_view key) {
  base::Json value;
  f.objectValue(key, value);
  return value;
}

int64_t intFromText(const std::string& text, bool& ok) {
  // Integers only: a fraction or exponent does not fit an integer field.
  ok = false;
  if (text.find_first_of(".eE") != std::string::npos) return 0;
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used);
    // stoll stops at the first character it cannot use, so the count must cover the whole text:
    // "12" gives 12, while "12abc" uses 2 of 5 bytes and is refused. Empty or too large text
    // throws and lands in the catch.
    ok = used == text.size();
    return v;
  } catch (...) {
    return 0;
  }
}

using Reader = void (*)(RequestFields&, InferenceRequest&);

// Names here must be lower case and at most kLongestName bytes, or readerFor never finds them. The
// lambdas capture nothing, which is what lets them be plain function pointers, and the table is
// built once, on first use.
const std::vector<std::pair<std::string_view, Reader>>& readers() {
  static const std::vector<std::pair<std::string_view, Reader>> table = {
      {"type", [](RequestFields& f, InferenceRequest& r) { f.text("type", r.Type); }},
      {"prompt", [](RequestFields& f, InferenceRequest& r) { f.text("prompt", r.Prompt); }},
      {"images",
       [](RequestFields& f, InferenceRequest& r) {
         f.list("images", r.Images, [](RequestFields& f) {
           return record<PromptImage>(f, "images", "PromptImage", [&f](const std::string& k, PromptImage& img) {
             if (isName(k, "mime_type")) {
               f.text("images.mime_type", img.MimeType);
               return true;
             }
             if (isName(k, "data")) {
               f.text("images.data", img.Data);
               return true;
             }
             return false;
           });
         });
       }},
      {"attachments",
       [](RequestFields& f, InferenceRequest& r) {
         f.list("attachments", r.Attachments, [](RequestFields& f) {
           return record<PromptAttachment>(f, "attachments", "PromptAttachment", [&f](const std::string& k, PromptAttachment& a) {
             if (isName(k, "type")) {
               f.text("attachments.type", a.Type);
               return true;
             }
             if (isName(k, "id")) {
               f.text("attachments.id", a.ID);
               return true;
             }
             if (isName(k, "path")) {
               f.text("attachments.path", a.Path);
               return true;
             }
             if (isName(k, "name")) {
               f.text("attachments.name", a.Name);
               return true;
             }
             if (isName(k, "mime_type")) {
               f.text("attachments.mime_type", a.MimeType);
               return true;
             }
             // Duration and fps take fractions, while width, height and size do not: a width of
             // 1920.5 spoils the decode.
             if (isName(k, "duration")) {
               f.real("attachments.duration", a.Duration);
               return true;
             }
             if (isName(k, "width")) {
               f.integer("attachments.width", a.Width);
               return true;
             }
             if (isName(k, "height")) {
               f.integer("attachments.height", a.Height);
               return true;
             }
             if (isName(k, "fps")) {
               f.real("attachments.fps", a.FPS);
               return true;
             }
             if (isName(k, "size")) {
               f.integer("attachments.size", a.Size);
               return true;
             }
             return false;
           });
         });
       }},
      {"session_id", [](RequestFields& f, InferenceRequest& r) { f.text("session_id", r.SessionID); }},
      {"provider", [](RequestFields& f, InferenceRequest& r) { f.text("provider", r.Provider); }},
      {"project_dir", [](RequestFields& f, InferenceRequest& r) { f.text("project_dir", r.ProjectDir); }},
      {"api_key", [](RequestFields& f, InferenceRequest& r) { f.text("api_key", r.APIKey); }},
      {"model", [](RequestFields& f, InferenceRequest& r) { f.text("model", r.Model); }},
      {"reasoning_level", [](RequestFields& f, InferenceRequest& r) { f.text("reasoning_level", r.ReasoningLevel); }},
      {"service_tier", [](RequestFields& f, InferenceRequest& r) { f.text("service_tier", r.ServiceTier); }},
      {"codex_playtest_subagent_model",
       [](RequestFields& f, InferenceRequest& r) { f.text("codex_playtest_subagent_model", r.CodexPlaytestSubagentModel); }},
      {"use_kavrino_credits",
       [](RequestFields& f, InferenceRequest& r) { f.optFlag("use_kavrino_credits", r.UseKavrinoCredits); }},
      {"bring_your_own_ai_subscription",
       [](RequestFields& f, InferenceRequest& r) {
         f.optFlag("bring_your_own_ai_subscription", r.BringYourOwnAISubscription);
       }},
      {"claude_api_proxy_enabled",
       [](RequestFields& f, InferenceRequest& r) { f.optFlag("claude_api_proxy_enabled", r.ClaudeAPIProxyEnabled); }},
      {"kavrino_credit_route_priority",
       [](RequestFields& f, InferenceRequest& r) { f.text("kavrino_credit_route_priority", r.KavrinoCreditRoutePriority); }},
      {"message_index", [](RequestFields& f, InferenceRequest& r) { f.integer("message_index", r.MessageIndex); }},
      {"auto_playtest", [](RequestFields& f, InferenceRequest& r) { f.optFlag("auto_playtest", r.AutoPlaytest); }},
      {"messages",
       [](RequestFields& f, InferenceRequest& r) {
         f.list("messages", r.Messages, [](RequestFields& f) {
           return record<ChatMessage>(f, "messages", "ChatMessage", [&f](const std::string& k, ChatMessage& m) {
             if (isName(k, "role")) {
               f.text("messages.role", m.Role);
               return true;
             }
             if (isName(k, "content")) {
               f.text("messages.content", m.Content);
               return true;
             }
             return false;
           });
         });
       }},
      {"rewind", [](RequestFields& f, InferenceRequest& r) { f.flag("rewind", r.Rewind); }},
      {"custom_prompt", [](RequestFields& f, InferenceRequest& r) { f.text("custom_prompt", r.CustomPrompt); }},
      {"claude_session_id", [](RequestFields& f, InferenceRequest& r) { f.text("claude_session_id", r.ClaudeSessionID); }},
      {"codex_thread_id", [](RequestFields& f, InferenceRequest& r) { f.text("codex_thread_id", r.CodexThreadID); }},
      {"codex_rewind_strict",
       [](RequestFields& f, InferenceRequest& r) { f.flag("codex_rewind_strict", r.CodexRewindStrict); }},
      {"has_history", [](RequestFields& f, InferenceRequest& r) { f.flag("has_history", r.HasHistory); }},
      {"client_sent_at_ms", [](RequestFields& f, InferenceRequest& r) { f.integer("client_sent_at_ms", r.ClientSentAtMS); }},
      {"request_id", [](RequestFields& f, InferenceRequest& r) { f.text("request_id", r.RequestID); }},
      {"steer_rejection_supported",
       [](RequestFields& f, InferenceRequest& r) { f.flag("steer_rejection_supported", r.SteerRejectionSupported); }},
      {"turn_checkpoints",
       [](RequestFields& f, InferenceRequest& r) {
         // Entries are added one by one, so a second "turn_checkpoints" object merges with the
         // first instead of replacing it as a list would.
         f.members("turn_checkpoints", "map", [&](const std::string& name) {
           const Kind kind = f.cursor().peek();
           // Null passes and is stored as an empty string. Another kind is stopped here, before an
           // entry could be made for it.
           if (kind != Kind::String && kind != Kind::Null) return f.mismatch("turn_checkpoints", "map value string");
           std::string value;
           f.text("turn_checkpoints", value);
           bool ok = false;
           const int64_t index = intFromText(name, ok);
           if (!ok) return f.note("turn_checkpoints", "int");
           if (!f.charge(sizeof(std::pair<const int64_t, std::string>) + kMapNodeOverhead)) return;
           // "7" and "07" are the same index, and the later one stays.
           r.TurnCheckpoints[index] = std::move(value);
         });
       }},
      {"sourcecontrol_state",
       [](RequestFields& f, InferenceRequest& r) { f.objectValue("sourcecontrol_state", r.SourcecontrolState); }},
      {"tool_use_id", [](RequestFields& f, InferenceRequest& r) { f.text("tool_use_id", r.ToolUseID); }},
      {"action", [](RequestFields& f, InferenceRequest& r) { f.text("action", r.Action); }},
      {"feedback", [](RequestFields& f, InferenceRequest& r) { f.text("feedback", r.Feedback); }},
      {"answers",
       [](RequestFields& f, InferenceRequest& r) {
         f.members("answers", "map", [&](const std::string& name) {
           std::string value;
           f.text("answers", value);
           // The map keeps its own copy of the name, so the copy's heap bytes are charged besides
           // the node; the value was charged when text read it.
           if (!f.charge(sizeof(std::pair<const std::string, std::string>) + kMapNodeOverhead + heapBytes(name))) return;
           r.Answers[name] = std::move(value);
         });
       }},
      {"discord_rpc_enabled",
       [](RequestFields& f, InferenceRequest& r) { f.optFlag("discord_rpc_enabled", r.DiscordRPCEnabled); }},
      {"add_kavrino_mcp_server",
       [](RequestFields& f, InferenceRequest& r) { f.optFlag("add_kavrino_mcp_server", r.AddKavrinoMCPServer); }},
      {"render_style",
       [](RequestFields& f, InferenceRequest& r) {
         // Checked first because objectValue would turn null into a stored null. With this and the
         // is_object test below, null or a wrong kind leaves an earlier style in place.
         if (f.null()) return;
         base::Json value = keptObject(f, "render_style");
         if (value.is_object()) r.RenderStyle = std::move(value);
       }},
      {"mcp_servers",
       [](RequestFields& f, InferenceRequest& r) {
         f.list("mcp_servers", r.MCPServers, [](RequestFields& f) { return keptObject(f, "mcp_servers"); });
       }},
      {"skills",
       [](RequestFields& f, InferenceRequest& r) {
         // Null empties the field here, where the plain fields ignore it, so a null after a list
         // undoes it. An empty list is different: it leaves Skills set, with no entries.
         if (f.null()) {
           r.Skills.reset();
           return;
         }
         std::vector<base::Json> list;
         // list would note the same error itself, but the code would then go on and set Skills to
         // an empty list.
         if (f.cursor().peek() != Kind::Array) return f.mismatch("skills", "array");
         f.list("skills", list, [](RequestFields& f) { return keptObject(f, "skills"); });
         r.Skills = std::move(list);
       }},
      {"skills_fingerprint", [](RequestFields& f, InferenceRequest& r) { f.text("skills_fingerprint", r.SkillsFingerprint); }},
      {"model_label", [](RequestFields& f, InferenceRequest& r) { f.text("model_label", r.ModelLabel); }},
      {"agent_text_stream", [](RequestFields& f, InferenceRequest& r) { f.flag("agent_text_stream", r.AgentTextStream); }},
  };
  return table;
}

// No field's name is longer: a member's name is read no further than one byte past it.
constexpr size_t kLongestName = 40;

// The reader of a member: its name exactly, or failing that without regard to ASCII case
// (every field's name is lower case).
Reader readerFor(const std::string& name) {
  static const std::unordered_map<std::string_view, Reader> byName = [] {
    std::unordered_map<std::string_view, Reader> m;
    for (const auto& [key, reader] : readers()) m.emplace(key, reader);
    return m;
  }();
  // decodeInferenceRequest reads at most 41 bytes of a name, so a size of 41 means it was longer
  // than 40 and matches no field.
  if (name.size() > kLongestName) return nullptr;
  std::string lower = name;
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  auto it = byName.find(lower);
  return it == byName.end() ? nullptr : it->second;
}

}  // namespace

base::Result<InferenceRequest> decodeInferenceRequest(std::string_view frame) {
  base::JsonCursor c(frame);
  if (c.peek() != Kind::Object) {
    // The value is still read to its end to tell two errors apart: a complete list is valid JSON
    // of the wrong type, while a list that is never closed is reported with the cursor's own
    // error.
    if (c.skipValue() && c.finish()) {
      return base::fail(base::Error("json: cannot unmarshal a non-object into InferenceRequest", "json"));
    }
    return base::fail(c.error());
  }
  base::BuildBudget budget = base::BuildBudget::forMessage(frame.size());
  RequestFields fields(c, budget);
  InferenceRequest req;
  c.beginObject();
  std::string name;
  size_t nameSize = 0;
  // Members are taken in the order written: a later one of the same name, in any case,
  // replaces what an earlier one set. Members no field uses are skipped unbuilt, and so
  // is a name longer than any field's: checked, never held.
  while (c.nextMemberPrefix(name, kLongestName + 1, nameSize)) {
    if (Reader reader = readerFor(name)) {
      reader(fields, req);
    } else {
      c.skipValue();
    }
  }
  // Invalid text and a message too large to read come before a field of the wrong type.
  if (!c.finish()) return base::fail(c.error());
  // One field of the wrong type refuses the whole request, even though the others were read.
  if (fields.firstError()) return base::fail(base::Error(*fields.firstError(), "json"));
  return req;
}

// Images without a File are passed over: a.png, none and b.png give "a.png, b.png".
// decodeInferenceRequest fills just the type and data of an image, so File has to be set before
// this call for the note to appear.
std::string promptImageFilesNote(const std::vector<PromptImage>& images) {
  std::string files;
  for (const auto& img : images) {
    if (img.File.empty()) continue;
    if (!files.empty()) files += ", ";
    files += img.File;
  }
  if (files.empty()) return "";
  return "The attached images are also saved as files, for Blender tools that need a file path: " + files;
}

}  // namespace kavrino::desktopwire
