// Fuzz target for the desktop message path as the read loop runs it: the log form and the
// decode, both read straight from the text. Aborts when an invariant breaks: the decode
// refuses as invalid exactly the texts parseJson refuses, a text it reads gives the same
// request as the tree parseJson builds of it, written back out (when no object repeats a
// name in any case: members are taken in the order written, a tree keeps one of each), the
// log form stays within its cap, and nothing escapes as an exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_cursor.h"
#include "base/strings.h"
#include "desktop/ws_conn.h"
#include "desktop/ws_log.h"
#include "internal/desktopwire/messages.h"

namespace {

using namespace kavrino;

[[noreturn]] void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "desktop message fuzz invariant broken: %.*s: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(std::min<size_t>(detail.size(), 400)), detail.data());
  std::abort();
}

// True when some object of the value at the cursor names two members alike, without
// regard to ASCII case.
bool repeatsAName(base::JsonCursor& c) {
  using Kind = base::JsonCursor::Kind;
  switch (c.peek()) {
    case Kind::Object: {
      c.beginObject();
      std::set<std::string> names;
      std::string name;
      bool repeated = false;
      while (c.nextMember(name)) {
        std::string lower = name;
        for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        repeated = !names.insert(lower).second || repeated;
        repeated = repeatsAName(c) || repeated;
      }
      return repeated;
    }
    case Kind::Array: {
      c.beginArray();
      bool repeated = false;
      while (c.nextElement()) repeated = repeatsAName(c) || repeated;
      return repeated;
    }
    default:
      c.skipValue();
      return false;
  }
}

// Every field of a request, for comparing two decodes.
std::string describe(const desktopwire::InferenceRequest& r) {
  std::string out;
  auto add = [&](std::string_view name, const auto& v) { out += fmt::format("{}={}\n", name, v); };
  auto opt = [](const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "unset"; };
  const std::pair<const char*, const std::string*> texts[] = {{"type", &r.Type}, {"prompt", &r.Prompt},
                                {"session", &r.SessionID}, {"provider", &r.Provider}, {"dir", &r.ProjectDir},
                                {"key", &r.APIKey}, {"model", &r.Model}, {"reasoning", &r.ReasoningLevel},
                                {"tier", &r.ServiceTier}, {"subagent", &r.CodexPlaytestSubagentModel},
                                {"route", &r.KavrinoCreditRoutePriority}, {"custom", &r.CustomPrompt},
                                {"claude", &r.ClaudeSessionID}, {"thread", &r.CodexThreadID}, {"request", &r.RequestID},
                                {"tool", &r.ToolUseID}, {"action", &r.Action}, {"feedback", &r.Feedback},
                                {"fingerprint", &r.SkillsFingerprint}, {"label", &r.ModelLabel}};
  for (const auto& [name, v] : texts) add(name, base::jsonQuote(*v));
  add("index", r.MessageIndex);
  add("sent", r.ClientSentAtMS);
  add("flags", fmt::format("{}{}{}{}{}{}", r.Rewind, r.CodexRewindStrict, r.HasHistory, r.SteerRejectionSupported,
                           r.AgentTextStream, opt(r.UseKavrinoCredits)));
  add("more", fmt::format("{} {} {} {} {}", opt(r.BringYourOwnAISubscription), opt(r.ClaudeAPIProxyEnabled),
                          opt(r.AutoPlaytest), opt(r.DiscordRPCEnabled), opt(r.AddKavrinoMCPServer)));
  for (const auto& i : r.Images) add("image", base::jsonQuote(i.MimeType) + base::jsonQuote(i.Data));
  for (const auto& a : r.Attachments) {
    add("attachment", fmt::format("{}{}{}{}{} {} {} {} {} {}", base::jsonQuote(a.Type), base::jsonQuote(a.ID),
                                  base::jsonQuote(a.Path), base::jsonQuote(a.Name), base::jsonQuote(a.MimeType),
                                  a.Duration, a.Width, a.Height, a.FPS, a.Size));
  }
  for (const auto& m : r.Messages) add("message", base::jsonQuote(m.Role) + base::jsonQuote(m.Content));
  for (const auto& [k, v] : r.TurnCheckpoints) add("checkpoint", fmt::format("{}{}", k, base::jsonQuote(v)));
  for (const auto& [k, v] : r.Answers) add("answer", base::jsonQuote(k) + base::jsonQuote(v));
  add("sourcecontrol", base::dumpJson(r.SourcecontrolState));
  add("render", r.RenderStyle ? base::dumpJson(*r.RenderStyle) : "unset");
  for (const auto& s : r.MCPServers) add("server", base::dumpJson(s));
  if (r.Skills) {
    add("skills", r.Skills->size());
    for (const auto& s : *r.Skills) add("skill", base::dumpJson(s));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto frame = desktop::parseDesktopFrame(std::string(text));
    // The cut text plus its note "...[cut, N bytes]".
    if (frame.forLog.size() > desktop::kLoggedFrameMax + 40) broken("log form over its cap", frame.forLog);

    auto parsed = base::parseJson(text);
    const auto& decoded = frame.request;
    if (!parsed) {
      if (decoded) broken("decode took a text parseJson refuses", text);
      return 0;
    }
    if (!decoded && decoded.error().text().starts_with("invalid JSON")) {
      broken("decode refused as invalid a text parseJson reads", decoded.error().text());
    }
    base::JsonCursor walk(text);
    if (repeatsAName(walk)) return 0;
    const std::string written = base::dumpJson(*parsed);
    // Only values that survive being written out (a number past the double range does not).
    if (auto again = base::parseJson(written); !again || *again != *parsed) return 0;
    auto fromTree = desktopwire::decodeInferenceRequest(written);
    if (decoded.has_value() != fromTree.has_value()) broken("decode of the text and of the tree disagree", text);
    if (decoded && describe(*decoded) != describe(*fromTree)) broken("decode of the text and of the tree differ", text);
  } catch (const std::exception& e) {
    broken("exception", e.what());
  }
  return 0;
}
