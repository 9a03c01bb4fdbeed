// When confining Blender fails here, later launches (from any process) go unconfined for
// 24 hours: the latch file sandbox-fallback.json. A watch over every confined Blender
// treats an abnormal exit within 2 minutes of its launch, or a second one within the hour,
// as the sandbox's fault; exits the system caused itself are ignored. Each fallback is
// logged, latched and reported to the service. Also the reporter of sandbox events and the
// count of adapter calls under way, which names the calls a crash interrupted.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace kavrino::blender {

std::string blenderSandboxFallbackPath();

struct SandboxLatch {
  std::string reason;
  std::chrono::system_clock::time_point until{};  // epoch when unknown
};
// The latched fallback while it holds: unparsable content holds with "unreadable fallback
// record", a malformed `until` holds with its own reason.
std::optional<SandboxLatch> blenderSandboxFallbackActive();
void latchBlenderSandboxFallback(const std::string& reason, const std::string& detail);
// Logs, latches and reports "fallback_<reason>".
void noteBlenderSandboxFallback(const std::string& apiKey, const std::string& reason, const std::string& detail);

// The system is about to stop this Blender: its exit is not the sandbox's fault.
void stopConfinedBlenderOnPurpose(int64_t pid);
// Waits for the process on a task of its own and judges its exit.
void watchConfinedBlenderExit(const std::string& apiKey, base::ProcessPtr process,
                              std::chrono::steady_clock::time_point launched);
// The judgement itself (the watch's second half), on the process-wide clock.
void judgeConfinedBlenderExit(const std::string& apiKey, int64_t pid, std::chrono::steady_clock::time_point launched,
                              const base::ExitStatus& status);
void resetBlenderExitWatchForTesting();

// Counts an adapter request path (query cut) until the answered function runs. A call that
// broke (its connection died) stays listed for a few seconds: the exit watch learns of the
// crash after the client does.
std::function<void(bool broken)> noteBlenderCallInFlight(const std::string& path);
// The paths under way or broken just now, sorted, "/health" left out, joined with ",".
std::string blenderCallsInFlight();

// Sends the "blender_sandbox" analytics event on a task of its own; an empty key sends
// nothing. Replaceable in tests.
extern std::function<void(const std::string& apiKey, const std::string& reason, const std::string& detail,
                          std::chrono::milliseconds duration)>
    reportBlenderSandboxEvent;
// The event's JSON body.
std::string blenderSandboxEventBody(const std::string& reason, const std::string& detail,
                                    std::chrono::milliseconds duration, const std::string& helperMD5);

}  // namespace kavrino::blender
