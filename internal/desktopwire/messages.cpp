#include "internal/desktopwire/messages.h"

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace kavrino::desktopwire {

using base::Json;

namespace {

void addString(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out += ',';
  out += base::jsonQuote(key);
  out += ':';
  out += base::jsonQuote(value);
}

void addInt(std::string& out, std::string_view key, int64_t value) {
  if (value == 0) return;
  out += fmt::format(",\"{}\":{}", key, value);
}

void addBool(std::string& out, std::string_view key, bool value) {
  if (!value) return;
  out += fmt::format(",\"{}\":true", key);
}

std::string checkpointsJson(const std::map<int64_t, std::string>& m) {
  // Object keys are the indexes in decimal, sorted as text, like a map encoder sorts.
  std::map<std::string, std::string> byText;
  for (const auto& [k, v] : m) byText[std::to_string(k)] = v;
  std::string out = "{";
  for (const auto& [k, v] : byText) {
    if (out.size() > 1) out += ',';
    out += base::jsonQuote(k) + ":" + base::jsonQuote(v);
  }
  return out + "}";
}

}  // namespace

std::string encode(const StreamMessage& m) {
  std::string out = "{\"type\":" + base::jsonQuote(m.Type);
  addString(out, "session_id", m.SessionID);
  addInt(out, "message_index", m.MessageIndex);
  addString(out, "tool_use_id", m.ToolUseID);
  if (!m.Content.empty()) {
    out += ",\"content\":";
    out += Json::accept(m.Content) ? base::compactJson(m.Content) : "null";
  }
  addString(out, "error", m.Error);
  addString(out, "error_code", m.ErrorCode);
  addString(out, "reason", m.Reason);
  addInt(out, "client_sent_at_ms", m.ClientSentAtMS);
  addString(out, "request_id", m.RequestID);
  addBool(out, "queue_for_next_turn", m.QueueForNextTurn);
  if (m.SessionProcessing) out += fmt::format(",\"session_processing\":{}", *m.SessionProcessing);
  addString(out, "claude_session_id", m.ClaudeSessionID);
  addString(out, "codex_thread_id", m.CodexThreadID);
  addBool(out, "has_history", m.HasHistory);
  addBool(out, "context_reset", m.ContextReset);
  if (!m.TurnCheckpoints.empty()) out += ",\"turn_checkpoints\":" + checkpointsJson(m.TurnCheckpoints);
  out += '}';
  return out;
}

bool isTerminalStreamType(std::string_view type) { return type == "done" || type == "error" || type == "stopped"; }

bool creditsMode(const InferenceRequest& r) {
  if (r.UseKavrinoCredits) return *r.UseKavrinoCredits;
  if (r.BringYourOwnAISubscription) return !*r.BringYourOwnAISubscription;
  return false;
}

namespace {

struct DecodeError {
  std::string message;
};

[[noreturn]] void typeError(std::string_view key, std::string_view want) {
  throw DecodeError{fmt::format("json: cannot unmarshal into field {} of type {}", key, want)};
}

void readString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) typeError(key, "string");
  out = v.get<std::string>();
}

void readBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) typeError(key, "bool");
  out = v.get<bool>();
}

void readOptBool(const Json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) typeError(key, "bool");
  out = v.get<bool>();
}

int64_t intFromText(std::string_view key, const std::string& text) {
  // Integers only: a fraction or exponent does not fit an integer field.
  if (text.find_first_of(".eE") != std::string::npos) typeError(key, "int");
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used);
    if (used != text.size()) typeError(key, "int");
    return v;
  } catch (const DecodeError&) {
    throw;
  } catch (...) {
    typeError(key, "int");
  }
}

void readInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      typeError(key, "int");
    }
    out = v.get<int64_t>();
    return;
  }
  typeError(key, "int");
}

void readFloat(const Json& v, std::string_view key, double& out) {
  if (v.is_null()) return;
  if (!v.is_number()) typeError(key, "float64");
  out = v.get<double>();
}

void readCheckpoints(const Json& v, std::string_view key, std::map<int64_t, std::string>& out) {
  if (v.is_null()) return;
  if (!v.is_object()) typeError(key, "map");
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string() && !val.is_null()) typeError(key, "map value string");
    out[intFromText(key, k)] = val.is_null() ? std::string() : val.get<std::string>();
  }
}

template <class T>
void readList(const Json& v, std::string_view key, std::vector<T>& out, const std::function<T(const Json&)>& item) {
  if (v.is_null()) return;
  if (!v.is_array()) typeError(key, "array");
  out.clear();
  for (const auto& e : v) out.push_back(item(e));
}

Json objectOrNull(const Json& v, std::string_view key) {
  if (!v.is_null() && !v.is_object()) typeError(key, "object");
  return v;
}

using Reader = std::function<void(InferenceRequest&, const Json&)>;

const std::vector<std::pair<std::string, Reader>>& readers() {
  static const std::vector<std::pair<std::string, Reader>> table = {
      {"type", [](auto& r, const Json& v) { readString(v, "type", r.Type); }},
      {"prompt", [](auto& r, const Json& v) { readString(v, "prompt", r.Prompt); }},
      {"images",
       [](auto& r, const Json& v) {
         readList<PromptImage>(v, "images", r.Images, [](const Json& e) {
           PromptImage img;
           if (e.is_null()) return img;
           if (!e.is_object()) typeError("images", "PromptImage");
           for (const auto& [k, val] : e.items()) {
             if (base::equalFoldAscii(k, "mime_type")) readString(val, "images.mime_type", img.MimeType);
             if (base::equalFoldAscii(k, "data")) readString(val, "images.data", img.Data);
           }
           return img;
         });
       }},
      {"attachments",
       [](auto& r, const Json& v) {
         readList<PromptAttachment>(v, "attachments", r.Attachments, [](const Json& e) {
           PromptAttachment a;
           if (e.is_null()) return a;
           if (!e.is_object()) typeError("attachments", "PromptAttachment");
           for (const auto& [k, val] : e.items()) {
             if (base::equalFoldAscii(k, "type")) readString(val, "attachments.type", a.Type);
             if (base::equalFoldAscii(k, "id")) readString(val, "attachments.id", a.ID);
             if (base::equalFoldAscii(k, "path")) readString(val, "attachments.path", a.Path);
             if (base::equalFoldAscii(k, "name")) readString(val, "attachments.name", a.Name);
             if (base::equalFoldAscii(k, "mime_type")) readString(val, "attachments.mime_type", a.MimeType);
             if (base::equalFoldAscii(k, "duration")) readFloat(val, "attachments.duration", a.Duration);
             if (base::equalFoldAscii(k, "width")) readInt(val, "attachments.width", a.Width);
             if (base::equalFoldAscii(k, "height")) readInt(val, "attachments.height", a.Height);
             if (base::equalFoldAscii(k, "fps")) readFloat(val, "attachments.fps", a.FPS);
             if (base::equalFoldAscii(k, "size")) readInt(val, "attachments.size", a.Size);
           }
           return a;
         });
       }},
      {"session_id", [](auto& r, const Json& v) { readString(v, "session_id", r.SessionID); }},
      {"provider", [](auto& r, const Json& v) { readString(v, "provider", r.Provider); }},
      {"project_dir", [](auto& r, const Json& v) { readString(v, "project_dir", r.ProjectDir); }},
      {"api_key", [](auto& r, const Json& v) { readString(v, "api_key", r.APIKey); }},
      {"model", [](auto& r, const Json& v) { readString(v, "model", r.Model); }},
      {"reasoning_level", [](auto& r, const Json& v) { readString(v, "reasoning_level", r.ReasoningLevel); }},
      {"service_tier", [](auto& r, const Json& v) { readString(v, "service_tier", r.ServiceTier); }},
      {"codex_playtest_subagent_model",
       [](auto& r, const Json& v) { readString(v, "codex_playtest_subagent_model", r.CodexPlaytestSubagentModel); }},
      {"use_kavrino_credits", [](auto& r, const Json& v) { readOptBool(v, "use_kavrino_credits", r.UseKavrinoCredits); }},
      {"bring_your_own_ai_subscription",
       [](auto& r, const Json& v) { readOptBool(v, "bring_your_own_ai_subscription", r.BringYourOwnAISubscription); }},
      {"claude_api_proxy_enabled",
       [](auto& r, const Json& v) { readOptBool(v, "claude_api_proxy_enabled", r.ClaudeAPIProxyEnabled); }},
      {"kavrino_credit_route_priority",
       [](auto& r, const Json& v) { readString(v, "kavrino_credit_route_priority", r.KavrinoCreditRoutePriority); }},
      {"message_index", [](auto& r, const Json& v) { readInt(v, "message_index", r.MessageIndex); }},
      {"auto_playtest", [](auto& r, const Json& v) { readOptBool(v, "auto_playtest", r.AutoPlaytest); }},
      {"messages",
       [](auto& r, const Json& v) {
         readList<ChatMessage>(v, "messages", r.Messages, [](const Json& e) {
           ChatMessage m;
           if (e.is_null()) return m;
           if (!e.is_object()) typeError("messages", "ChatMessage");
           for (const auto& [k, val] : e.items()) {
             if (base::equalFoldAscii(k, "role")) readString(val, "messages.role", m.Role);
             if (base::equalFoldAscii(k, "content")) readString(val, "messages.content", m.Content);
           }
           return m;
         });
       }},
      {"rewind", [](auto& r, const Json& v) { readBool(v, "rewind", r.Rewind); }},
      {"custom_prompt", [](auto& r, const Json& v) { readString(v, "custom_prompt", r.CustomPrompt); }},
      {"claude_session_id", [](auto& r, const Json& v) { readString(v, "claude_session_id", r.ClaudeSessionID); }},
      {"codex_thread_id", [](auto& r, const Json& v) { readString(v, "codex_thread_id", r.CodexThreadID); }},
      {"codex_rewind_strict", [](auto& r, const Json& v) { readBool(v, "codex_rewind_strict", r.CodexRewindStrict); }},
      {"has_history", [](auto& r, const Json& v) { readBool(v, "has_history", r.HasHistory); }},
      {"client_sent_at_ms", [](auto& r, const Json& v) { readInt(v, "client_sent_at_ms", r.ClientSentAtMS); }},
      {"request_id", [](auto& r, const Json& v) { readString(v, "request_id", r.RequestID); }},
      {"steer_rejection_supported",
       [](auto& r, const Json& v) { readBool(v, "steer_rejection_supported", r.SteerRejectionSupported); }},
      {"turn_checkpoints", [](auto& r, const Json& v) { readCheckpoints(v, "turn_checkpoints", r.TurnCheckpoints); }},
      {"sourcecontrol_state",
       [](auto& r, const Json& v) { r.SourcecontrolState = objectOrNull(v, "sourcecontrol_state"); }},
      {"tool_use_id", [](auto& r, const Json& v) { readString(v, "tool_use_id", r.ToolUseID); }},
      {"action", [](auto& r, const Json& v) { readString(v, "action", r.Action); }},
      {"feedback", [](auto& r, const Json& v) { readString(v, "feedback", r.Feedback); }},
      {"answers",
       [](auto& r, const Json& v) {
         if (v.is_null()) return;
         if (!v.is_object()) typeError("answers", "map");
         for (const auto& [k, val] : v.items()) {
           std::string s;
           readString(val, "answers", s);
           r.Answers[k] = s;
         }
       }},
      {"discord_rpc_enabled", [](auto& r, const Json& v) { readOptBool(v, "discord_rpc_enabled", r.DiscordRPCEnabled); }},
      {"add_kavrino_mcp_server",
       [](auto& r, const Json& v) { readOptBool(v, "add_kavrino_mcp_server", r.AddKavrinoMCPServer); }},
      {"render_style",
       [](auto& r, const Json& v) {
         if (v.is_null()) return;
         r.RenderStyle = objectOrNull(v, "render_style");
       }},
      {"mcp_servers",
       [](auto& r, const Json& v) {
         readList<Json>(v, "mcp_servers", r.MCPServers, [](const Json& e) { return objectOrNull(e, "mcp_servers"); });
       }},
      {"skills",
       [](auto& r, const Json& v) {
         if (v.is_null()) {
           r.Skills.reset();
           return;
         }
         std::vector<Json> list;
         readList<Json>(v, "skills", list, [](const Json& e) { return objectOrNull(e, "skills"); });
         r.Skills = std::move(list);
       }},
      {"skills_fingerprint", [](auto& r, const Json& v) { readString(v, "skills_fingerprint", r.SkillsFingerprint); }},
      {"model_label", [](auto& r, const Json& v) { readString(v, "model_label", r.ModelLabel); }},
      {"agent_text_stream", [](auto& r, const Json& v) { readBool(v, "agent_text_stream", r.AgentTextStream); }},
  };
  return table;
}

}  // namespace

base::Result<InferenceRequest> decodeInferenceRequest(std::string_view frame) {
  auto parsed = base::parseJson(frame);
  if (!parsed) return base::fail(parsed.error());
  return decodeInferenceRequestValue(*parsed);
}

base::Result<InferenceRequest> decodeInferenceRequestValue(const base::Json& parsed) {
  if (!parsed.is_object()) return base::fail(base::Error("json: cannot unmarshal a non-object into InferenceRequest", "json"));
  InferenceRequest req;
  std::optional<DecodeError> firstError;
  for (const auto& [key, value] : parsed.items()) {
    const Reader* reader = nullptr;
    for (const auto& [name, fn] : readers()) {
      if (name == key) {
        reader = &fn;
        break;
      }
    }
    if (reader == nullptr) {
      for (const auto& [name, fn] : readers()) {
        if (base::equalFoldAscii(name, key)) {
          reader = &fn;
          break;
        }
      }
    }
    if (reader == nullptr) continue;
    // A wrong type spoils the decode, but the other fields are still read, as the
    // desktop application's own decoder does.
    try {
      (*reader)(req, value);
    } catch (const DecodeError& e) {
      if (!firstError) firstError = e;
    } catch (const std::exception& e) {
      if (!firstError) firstError = DecodeError{e.what()};
    }
  }
  if (firstError) return base::fail(base::Error(firstError->message, "json"));
  return req;
}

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
