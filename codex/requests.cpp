/*
 * Builds the JSON for thread, turn and steering requests to the Codex app-server and polls until
 * an MCP server lists its tools. Thread parameters carry the caller's developer instructions or
 * fall back to the built-in text, which gains a plan-mode section while that mode is on. Both
 * steering functions read the client's active turn, turn the text into input items and send one
 * turn/steer request that names the turn. The readiness wait spends one budget on repeated status
 * requests; when it runs out, the last usable answer and the last error are folded into one
 * readiness error.
 */
#include "codex/requests.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/quote.h"
#include "base/strings.h"
#include "feed/plan_mode.h"
#include "agentenv/steer_errors.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

std::string codexStudioToolsInstructions() {
  return R"(## Studio tools
Studio's hierarchy and state come from the Kavrino MCP tools, which are already in your tool list, possibly with a prefix such as mcp__kavrino__kavrino_listchildren. Call them by their listed names; do not look them up with tool_search, and do not use MCP resources or resource templates instead. When the user asks what is in Studio, a service, the game hierarchy, or an instance's state or properties, call a Kavrino tool before you answer. Never ask the user to describe what you can inspect. Retry a failed or empty call a few times before you say the data is unavailable; an earlier reply that said Studio was unavailable does not count.

## Writing to Studio
You are always connected to the user's open Studio. kavrino_sourcecontrol_createscript adds scripts, kavrino_sourcecontrol_commitscript edits them, and kavrino_edit_ctx_run_command changes edit-mode state. Do not say that you cannot access or write to Studio, and do not give the user a script to paste, until the relevant tool has failed after retries in this turn.)";
}

// Plan mode is asked about on each call, so a switch takes effect with the next thread that is
// given the default text. The appended section starts with a blank line, which keeps its heading
// apart from the paragraph before it.
std::string defaultCodexDeveloperInstructions() {
  std::string s = codexStudioToolsInstructions();
  if (feed::isPlanModeEnabled()) {
    s += R"(

## Plan mode
The server reads the control lines below and hides them from the user. Write each on its own line, without surrounding prose or a code fence.
- KAVRINO_PLAN_MODE_ENTER starts planning, with no question or plan in the same reply.
- KAVRINO_ASK_USER_QUESTION followed by a JSON object asks planning questions: {"questions":[{"header":"Short label","id":"stable_snake_case_id","question":"The question text","options":[{"label":"Option label","description":"What choosing it changes"}]}]}
- KAVRINO_PLAN_MODE_EXIT followed by a JSON object presents a plan for approval: {"plan_text":"A concise markdown plan"}
After a question or plan line, stop and wait for the user. Write the line yourself; never say that you wrote to a planning tool.)";
  }
  // The trimmed view points into the local s, so it has to be copied into a string before the
  // function returns.
  return std::string(base::trimSpace(s));
}

base::Json buildCodexAppServerThreadParams(const std::string& projectDir, const std::string& model,
                                           const std::string& serviceTier, bool rawEvents,
                                           const std::string& threadID, const std::string& developerInstructions) {
  base::Json p = base::Json::object();
  // The folder goes out exactly as given, blanks included, because they can be part of a path;
  // model, tier and thread identifier are trimmed below.
  p["cwd"] = projectDir;
  p["approvalPolicy"] = "never";
  p["developerInstructions"] =
      base::trimSpace(developerInstructions).empty() ? defaultCodexDeveloperInstructions() : developerInstructions;
  p["sandbox"] = "danger-full-access";
  if (rawEvents) p["experimentalRawEvents"] = true;
  // A blank value leaves the key out altogether instead of sending an empty string. " m " is sent
  // as "m", and " " sends no model at all.
  if (auto m = base::trimSpaceCopy(model); !m.empty()) p["model"] = m;
  if (auto t = base::trimSpaceCopy(serviceTier); !t.empty()) p["serviceTier"] = t;
  if (auto id = base::trimSpaceCopy(threadID); !id.empty()) p["threadId"] = id;
  return p;
}

// An empty array means there is nothing to send; both steering functions rely on that to refuse
// blank input before any request goes out.
base::Json buildCodexAppServerTurnInput(const std::string& text, const std::vector<desktopwire::PromptImage>& images) {
  base::Json items = base::Json::array();
  if (!base::trimSpace(text).empty())
    items.push_back({{"type", "text"}, {"text", text}, {"text_elements", base::Json::array()}});
  for (const auto& img : images) {
    std::string data = base::trimSpaceCopy(img.Data);
    // An image without inline data gets no item of its own, but the note below is still built from
    // the full list and can mention it.
    if (data.empty()) continue;
    std::string mime = base::trimSpaceCopy(img.MimeType);
    // A blank type falls back to PNG: data "AAA" without a type becomes
    // "data:image/png;base64,AAA".
    items.push_back({{"type", "image"}, {"url", "data:" + (mime.empty() ? "image/png" : mime) + ";base64," + data}});
  }
  if (std::string note = desktopwire::promptImageFilesNote(images); !base::trimSpace(note).empty())
    items.push_back({{"type", "text"}, {"text", note}, {"text_elements", base::Json::array()}});
  return items;
}

base::Status steerActiveTurn(codexAppServerClient& c, const std::string& text,
                             const std::vector<desktopwire::PromptImage>& images, std::chrono::nanoseconds timeout) {
  // Both identifiers come from one call, so they belong together. The turn may still end before
  // the request arrives, which is why the request also carries the turn it expects.
  auto [thread, turn] = c.activeTurn();
  if (thread.empty() || turn.empty()) return base::fail("no active Codex turn to steer");
  base::Json input = buildCodexAppServerTurnInput(text, images);
  if (input.empty()) return base::fail("empty Codex steering input");
  auto r = c.sendRequestWithTimeout("turn/steer", {{"threadId", thread}, {"expectedTurnId", turn}, {"input", input}},
                                    timeout);
  if (r) return {};
  // Forgetting the turn makes the next steer fail at the check above without a request, until an
  // active turn is set again. Other errors leave the turn in place.
  if (agentenv::isTransientSteeringReadinessError(&r.error())) c.clearActiveTurn();
  return base::fail(r.error());
}

// Unlike steerActiveTurn, this one sends only if the caller's turn is still the active one, so a
// note written for one turn does not land in the next. A failed request leaves the active turn as
// it was.
base::Status steerExpectedTurn(codexAppServerClient& c, const std::string& thread, const std::string& turn,
                               const std::string& text, std::chrono::nanoseconds timeout) {
  auto [activeThread, activeTurn] = c.activeTurn();
  // The blank checks come first because, with no active turn, two empty identifiers would
  // otherwise compare equal and pass.
  if (base::trimSpace(thread).empty() || base::trimSpace(turn).empty() || thread != activeThread ||
      turn != activeTurn)
    return base::fail("codex turn changed; steer dropped");
  base::Json input = buildCodexAppServerTurnInput(text, {});
  if (input.empty()) return base::fail("empty Codex steering input");
  auto r = c.sendRequestWithTimeout("turn/steer", {{"threadId", thread}, {"expectedTurnId", turn}, {"input", input}},
                                    timeout);
  if (!r) return base::fail(r.error());
  return {};
}

base::Status codexAppServerClient::steerExpectedTurn(const std::string& thread, const std::string& turn,
                                                     const std::string& text, Duration timeout) {
  // The qualification is needed: inside the class the plain name finds this member, which hides
  // the free function.
  return codex::steerExpectedTurn(*this, thread, turn, text, timeout);
}

std::string codexMCPReadinessError::text() const {
  // A recorded request error takes the place of the general time-out sentence; the status summary
  // is appended in both cases.
  std::string summary = base::trimSpace(StatusSummary).empty() ? "none" : StatusSummary;
  if (Err) return Err->text() + "; statuses=" + summary;
  return "timed out waiting for MCP server " + base::goQuote(ServerName) + " tools; statuses=" + summary;
}

// The first entry with the server's name decides, even when it lists no tools; later entries of
// that name are not read. Entry names are trimmed but the server argument is not, so the caller
// has to pass it trimmed.
std::vector<std::string> codexMCPStatusToolNames(const base::Json& result, const std::string& server) {
  std::vector<std::string> names;
  if (!result.is_object()) return names;
  auto data = result.find("data");
  if (data == result.end() || !data->is_array()) return names;
  for (const auto& e : *data) {
    if (!e.is_object()) continue;
    auto n = e.find("name");
    if (n == e.end() || !n->is_string() || base::trimSpace(n->get<std::string>()) != server) continue;
    if (auto tools = e.find("tools"); tools != e.end() && tools->is_object())
      for (auto it = tools->begin(); it != tools->end(); ++it)
        if (auto t = base::trimSpaceCopy(it.key()); !t.empty()) names.push_back(t);
    // Object keys keep the order in which the engine sent them, so sorting is what makes the
    // result stable: {"b":{},"a":{}} gives a, b.
    std::sort(names.begin(), names.end());
    return names;
  }
  return names;
}

// "none" means that no usable list was received, "empty" that a list came with nothing in it. The
// inconclusive check depends on the difference, since only "none" counts as knowing nothing.
std::string codexMCPStatusSummary(const base::Json& result) {
  if (!result.is_object()) return "none";
  auto data = result.find("data");
  if (data == result.end() || !data->is_array()) return "none";
  if (data->empty()) return "empty";
  std::string out;
  for (const auto& e : *data) {
    std::string name = "<unnamed>", info;
    size_t tools = 0;
    std::string auth = "<nil>";
    if (e.is_object()) {
      if (auto n = e.find("name"); n != e.end() && n->is_string() && !base::trimSpace(n->get<std::string>()).empty())
        name = base::trimSpaceCopy(n->get<std::string>());
      if (auto t = e.find("tools"); t != e.end() && t->is_object()) tools = t->size();
      // A status that is not a string is written as JSON, so an unexpected shape still shows up in
      // the error text.
      if (auto a = e.find("authStatus"); a != e.end() && !a->is_null())
        auth = a->is_string() ? a->get<std::string>() : base::dumpJson(*a);
      if (auto s = e.find("serverInfo"); s != e.end() && s->is_object())
        if (auto n = s->find("name"); n != s->end() && n->is_string()) info = base::trimSpaceCopy(n->get<std::string>());
    }
    out += (out.empty() ? "" : ",") + fmt::format("{}:{}:auth={}:info={}", name, tools, auth, info);
  }
  return out;
}

// Inconclusive means that the failure says nothing about the server itself. The second test
// matches the wording of the time-out error, so a change to that message has to be made here too.
bool isCodexMCPReadinessStatusInconclusive(const std::string& summary, const base::Error* err) {
  std::string_view s = base::trimSpace(summary);
  if (s.empty() || s == "none") return true;
  return err && err->text().find("timed out waiting for mcpServerStatus/list") != std::string::npos;
}

std::chrono::nanoseconds mcpReadinessBudget(const codexAppServerClient* c, std::chrono::nanoseconds young,
                                            std::chrono::nanoseconds settled) {
  if (!c) return settled;
  // The comparison is strict: with young at 20 s, a child aged 19 s gets young and one aged
  // exactly 20 s gets settled.
  return base::clock().steadyNow() - c->startedAtSteady() < young ? young : settled;
}

std::expected<std::vector<std::string>, codexMCPReadinessError> waitForMCPServerToolNames(
    codexAppServerClient& c, const std::string& rawServer, const std::string& thread, std::chrono::nanoseconds budget) {
  std::string server = base::trimSpaceCopy(rawServer);
  if (server.empty()) return std::vector<std::string>{};
  // One deadline covers requests and sleeps alike, so the number of polls depends on how fast the
  // engine answers.
  auto deadline = std::chrono::steady_clock::now() + budget;
  std::optional<base::Error> lastErr;
  base::Json lastResult;
  // A poll started with a sliver of the budget left says nothing of the engine: on a
  // loaded machine its write alone can outlast it, and that cut-short write would become
  // the reported cause. After the first poll, none starts with less than this.
  constexpr std::chrono::milliseconds kLeastPoll(100);
  for (bool first = true;; first = false) {
    auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::nanoseconds(0) || (!first && remaining < kLeastPoll)) break;
    base::Json params = {{"detail", "toolsAndAuthOnly"}, {"limit", 50}, {"serverName", server}};
    if (auto t = base::trimSpaceCopy(thread); !t.empty()) params["threadId"] = t;
    auto r = c.sendRequestWithTimeout("mcpServerStatus/list", params, remaining);
    if (r) {
      // Only an object replaces the last answer, so a later failed poll does not wipe out what the
      // engine has already reported.
      if (r->is_object()) lastResult = *r;
      if (auto names = codexMCPStatusToolNames(*r, server); !names.empty()) return names;
    } else if (r.error().kind() == "timeout" && lastResult.is_object()) {
      // A poll waits for the rest of the budget, so its time-out is the budget's end. When
      // the engine has already answered in this wait, that answer is the finding: a last
      // poll answered late on a loaded machine would otherwise read as an engine that
      // never answered, and restart it.
      break;
    } else {
      lastErr = r.error();
    }
    remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::nanoseconds(0)) break;
    // The pause is cut to what is left of the budget: with 80 ms remaining it sleeps 80 ms, not
    // 250, and the check at the top then ends the loop.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(remaining, 250ms));
  }
  codexMCPReadinessError e;
  e.ServerName = server;
  // If no answer was ever an object, lastResult is still null and the summary reads "none", which
  // by itself makes the error inconclusive.
  e.StatusSummary = codexMCPStatusSummary(lastResult);
  e.Err = lastErr;
  e.Inconclusive = isCodexMCPReadinessStatusInconclusive(e.StatusSummary, lastErr ? &*lastErr : nullptr);
  return std::unexpected(e);
}

}  // namespace kavrino::codex
