/*
 * Handles a failed WebSocket handler: the failure is counted, logged and posted as a health event,
 * then the chat's session is removed and the user is told whether its work stopped. That answer
 * comes from probing the processes the session owned, not from the teardown's own outcome. The
 * probe and the event poster are replaceable function variables.
 */
#include "desktop/ws_panic.h"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "agentenv/session_manager.h"
#include "session/session.h"

namespace kavrino::desktop {

namespace {

std::atomic<int64_t> gPanicCount{0};

constexpr auto kRetireConfirmLimit = std::chrono::seconds(5);
constexpr auto kRetireProbeInterval = std::chrono::milliseconds(25);
constexpr int kStackFrames = 64;

}  // namespace

int64_t wsHandlerPanicCount() { return gPanicCount.load(); }

std::string currentStackText() {
  void* frames[kStackFrames];
  int n = ::backtrace(frames, kStackFrames);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names != nullptr ? names[i] : fmt::format("{}", frames[i]);
  }
  // The array and its strings share one malloc block, so a single free releases both; when it is
  // null, the loop has printed raw addresses instead.
  std::free(names);
  return out;
}

// A null pointer counts as gone and never holds up the wait.
std::function<bool(const base::ProcessPtr&)> panicOwnedProcessAlive = [](const base::ProcessPtr& p) {
  return p && p->running();
};

bool retireSessionAfterPanic(const std::string& chatID) {
  session::ClaudeSessionPtr s = agentenv::sessionManager().Get(chatID);
  if (!s) return true;
  // Taken before the teardown: the teardown clears the session's references.
  std::vector<base::ProcessPtr> owned = s->ownedProcesses();
  // A throw here is only logged: the result still depends on whether the owned processes are gone.
  try {
    agentenv::sessionManager().Remove(chatID);
  } catch (const std::exception& e) {
    KLOG("[WS][PANIC] session {} teardown panicked too: {}", chatID, e.what());
  } catch (...) {
    KLOG("[WS][PANIC] session {} teardown panicked too: {}", chatID, "unknown failure");
  }
  // One deadline covers all the processes together: if the first takes 4 s to exit, about 1 s is
  // left for the rest. A process already gone passes even after it.
  const auto deadline = base::clock().steadyNow() + kRetireConfirmLimit;
  for (const auto& p : owned) {
    while (panicOwnedProcessAlive(p)) {
      if (base::clock().steadyNow() > deadline) {
        KLOG("[WS][PANIC] session {}: process {} still alive after teardown", chatID, p->pid());
        return false;
      }
      std::this_thread::sleep_for(kRetireProbeInterval);
    }
  }
  KLOG("[WS][PANIC] session {} retired; {} owned process(es) confirmed gone", chatID, owned.size());
  return true;
}

std::function<void(const std::string&, const std::string&)> postHelperPanicEvent = [](const std::string& handlerKind,
                                                                                         const std::string& panicText) {
  // Without a newline, find gives npos and the whole text is kept.
  std::string firstLine = panicText.substr(0, panicText.find('\n'));
  helperHealthEventPoster("helper_ws_panic", handlerKind, firstLine, gPanicCount.load(), 0);
};

void handleWSHandlerPanic(const std::optional<std::string>& recovered, const std::string& handlerKind,
                          const std::string& chatID, const std::function<void(const std::string&)>& reply,
                          const std::string& stack) {
  if (!recovered) return;
  int64_t n = ++gPanicCount;
  KLOG("[WS][PANIC] handler={} session={} recovered panic #{}: {}\n{}", handlerKind, chatID, n, *recovered, stack);
  postHelperPanicEvent(handlerKind, *recovered);
  // An empty chatID has no session to retire and counts as stopped. The session is retired even
  // when there is no reply to call.
  bool stopped = chatID.empty() || retireSessionAfterPanic(chatID);
  if (!reply) return;
  if (stopped) {
    reply(fmt::format("Kavrino hit an internal error handling {}; this chat was stopped. Send your message again.",
                      handlerKind));
  } else {
    reply(fmt::format("Kavrino hit an internal error handling {} and could not confirm this chat's work has stopped. "
                      "Restart Kavrino Studio to be sure nothing is still running.",
                      handlerKind));
  }
}

}  // namespace kavrino::desktop
