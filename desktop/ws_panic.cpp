#include "desktop/ws_panic.h"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "desktop/session_manager.h"
#include "mcp/saved_key.h"
#include "mcp/site_events.h"
#include "platform/executable.h"
#include "platform/user_dirs.h"
#include "session/session.h"

namespace kavrino::desktop {

namespace {

std::atomic<int64_t> gPanicCount{0};

constexpr auto kRetireConfirmLimit = std::chrono::seconds(5);
constexpr auto kRetireProbeInterval = std::chrono::milliseconds(25);
constexpr size_t kRoutePriorityBytes = 150;
constexpr int kStackFrames = 64;

// The longest prefix of at most n bytes that does not end inside a UTF-8 character.
std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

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
  std::free(names);
  return out;
}

std::function<bool(const base::ProcessPtr&)> panicOwnedProcessAlive = [](const base::ProcessPtr& p) {
  return p && p->running();
};

bool retireSessionAfterPanic(const std::string& chatID) {
  session::ClaudeSessionPtr s = sessionManager().Get(chatID);
  if (!s) return true;
  // Taken before the teardown: the teardown clears the session's references.
  std::vector<base::ProcessPtr> owned = s->ownedProcesses();
  try {
    sessionManager().Remove(chatID);
  } catch (const std::exception& e) {
    KLOG("[WS][PANIC] session {} teardown panicked too: {}", chatID, e.what());
  } catch (...) {
    KLOG("[WS][PANIC] session {} teardown panicked too: {}", chatID, "unknown failure");
  }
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

std::string helperHealthEventJSON(const std::string& source, const std::string& reason, const std::string& detail,
                                  int64_t durationMs, int64_t thresholdMs) {
  base::Json client = base::Json::object();
  client["arch"] = platform::archName();
  client["helper_md5"] = platform::helperExecutableHash();
  base::Json ev = base::Json::object();
  ev["client"] = std::move(client);
  ev["duration_ms"] = durationMs;
  ev["event_type"] = "helper_health";
  ev["model"] = platform::archName();
  ev["provider"] = platform::osName();
  ev["reason"] = reason;
  ev["route_priority"] = std::string(cutUTF8(base::trimSpace(detail), kRoutePriorityBytes));
  ev["source"] = source;
  ev["threshold_ms"] = thresholdMs;
  return base::dumpJsonSorted(ev);
}

HelperHealthPoster helperHealthEventPoster = [](const std::string& source, const std::string& reason,
                                                const std::string& detail, int64_t durationMs, int64_t thresholdMs) {
  auto key = mcp::readSavedKavrinoStudioAPIKey();
  if (!key || base::trimSpace(*key).empty()) return;
  // Status and failure are ignored: a health report never fails anything.
  base::startDetachedOrLog("[WS]", "health report", [key = *key, source, reason, detail, durationMs, thresholdMs] {
    (void)mcp::postSiteAnalyticsEvent(key, helperHealthEventJSON(source, reason, detail, durationMs, thresholdMs));
  });
};

std::function<void(const std::string&, const std::string&)> postHelperPanicEvent = [](const std::string& handlerKind,
                                                                                         const std::string& panicText) {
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
