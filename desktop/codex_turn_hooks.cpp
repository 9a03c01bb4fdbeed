/*
 * Holds the replaceable functions through which the desktop reaches the Codex engine, and the stop
 * and notice helpers beside them. One shared table starts with working defaults and is changed
 * through the reference codexTurnHooks returns; stopCodexEngineForStop calls through it.
 */
#include "desktop/codex_turn_hooks.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "claude/background_release.h"
#include "feed/subagent_dock.h"

namespace kavrino::desktop {
namespace {

// Fills every member, because calling an empty std::function would throw.
CodexTurnHooks defaults() {
  CodexTurnHooks h;
  h.stopCodexEngine = [](session::ClaudeSession&) {};
  h.codexStopSaveNotice = [](session::ClaudeSession&) -> std::optional<CodexScriptSaveNotice> { return std::nullopt; };
  h.SteerCodexPrompt = [](session::ClaudeSession&, const std::string&, const std::vector<desktopwire::PromptImage>&) {
    return base::Status(base::fail("Codex steering is not available in this build"));
  };
  h.codexInputHeldFor = [](session::ClaudeSession&) { return std::chrono::nanoseconds(0); };
  return h;
}

}  // namespace

CodexTurnHooks& codexTurnHooks() {
  static CodexTurnHooks h = defaults();
  return h;
}

// Assigns into the same object, so references taken earlier stay valid and see the defaults.
void resetCodexTurnHooksForTesting() { codexTurnHooks() = defaults(); }

void stopCodexEngineForStop(session::ClaudeSession& s) {
  codexTurnHooks().stopCodexEngine(s);
  // The idle emitter reaches the connection open now: a card's own emitter may belong to
  // a connection closed since its turn.
  feed::sessionSubagentDock(s)->stopRunning("codex", claude::idleAppEmitter(s));
}

void emitCodexScriptSaveNotice(const std::function<void(desktopwire::StreamMessage)>& send, const std::string& kind,
                               const std::string& text, const base::Json& scripts) {
  // An empty send is also ignored, since calling it would throw.
  if (base::trimSpace(text).empty() || !send) return;
  base::Json content = base::Json::object();
  content["state"] = kind;
  content["text"] = text;
  content["scripts"] = scripts;
  std::string encoded;
  try {
    // Encoding comes before the message is built, so a failure drops the whole notice and send is
    // not called.
    encoded = content.dump();
  } catch (const std::exception&) {
    return;  // invalid UTF-8 in a script detail
  }
  desktopwire::StreamMessage m;
  m.Type = "script_save_notice";
  m.Content = std::move(encoded);
  send(std::move(m));
}

const base::Error& errSteerTurnAlreadyFinished() {
  static const base::Error e("no active turn to steer: the previous turn already finished", "steer_turn_finished");
  return e;
}

}  // namespace kavrino::desktop
