// The latency trace of one desktop request: the steps from the socket read to the agent's
// first event stamp their times into it, and at that first event the phase durations are
// appended as one JSON line to "kavrino-latency-trace.jsonl" in the user data folder and
// sent to the desktop application as one "latency_trace" message.
//
// It lives beside the wire records because both the desktop protocol, which creates it,
// and the agent engines, which mark it through their session's slot, must reach it.
//
// Every operation is a no-op on a null pointer or a disabled trace, and a trace never
// changes what its request does: failures to write or send are only logged.
//
// Threading: marks arrive from the request's task, the turn task, the output readers and
// the prompt writer at once; every operation takes the trace's own lock for its few
// stores. EmitFirstProviderEvent builds the payload under the lock and encodes, writes
// and sends it after releasing it; exactly one call emits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/desktopwire/messages.h"

namespace kavrino::desktopwire {

using WallTime = std::chrono::system_clock::time_point;

class requestLatencyTrace {
 public:
  using EmitFn = std::function<void(const StreamMessage&)>;

  void MarkRequestParsed(WallTime t);
  void MarkSessionReady(WallTime t);
  // First call only: later calls keep the first time.
  void MarkProviderStart(WallTime t);
  void MarkProcessStart(WallTime t);
  void MarkStdinWriteStart(WallTime t);
  void MarkStdinWritten(WallTime t);
  // First call only: the time and the event's type, subtype and name together.
  void MarkClaudeFirstStdoutLine(WallTime t, const std::string& eventType, const std::string& subtype,
                                 const std::string& name);
  void MarkClaudeInputAck(WallTime t);
  // Whole milliseconds, cut toward zero; a later call overwrites.
  void SetBuildMCPConfigDuration(std::chrono::nanoseconds d);
  void SetBuildSystemPromptDuration(std::chrono::nanoseconds d);
  void SetFindBinaryDuration(std::chrono::nanoseconds d);
  void SetBuildAgentsDuration(std::chrono::nanoseconds d);
  // The first call writes the trace file line and sends the message; later calls do nothing.
  void EmitFirstProviderEvent(const std::string& phase, WallTime t);
  WallTime receivedAt();

 private:
  friend std::shared_ptr<requestLatencyTrace> newRequestLatencyTrace(WallTime, EmitFn, const InferenceRequest&);
  std::string payloadLocked() const;  // the JSON object of the emission
  template <class F>
  void ifEnabled(F&& store) {
    std::lock_guard lock(mu);
    if (enabled) store();
  }

  std::mutex mu;
  bool enabled = false;
  bool emitted = false;
  std::string sessionID;
  std::string provider;
  WallTime clientSentAt{};
  WallTime wsReceivedAt{};
  WallTime requestParsedAt{};
  WallTime sessionReadyAt{};
  WallTime providerStartAt{};
  WallTime processStartAt{};
  WallTime stdinWriteStartAt{};
  WallTime stdinWrittenAt{};
  WallTime firstStdoutLineAt{};
  std::string firstStdoutEventType;
  std::string firstStdoutSubtype;
  std::string firstStdoutName;
  WallTime claudeInputAckAt{};
  WallTime firstProviderEventAt{};
  std::string phase;
  int64_t buildMCPConfigMs = 0;
  int64_t buildSystemPromptMs = 0;
  int64_t findBinaryMs = 0;
  int64_t buildAgentsMs = 0;
  EmitFn emitFn;
};

using LatencyTracePtr = std::shared_ptr<requestLatencyTrace>;

// A new enabled trace for a parsed request (provider already normalised), read from the
// socket at readAt. emit may be empty; the file line is written either way.
LatencyTracePtr newRequestLatencyTrace(WallTime readAt, requestLatencyTrace::EmitFn emit, const InferenceRequest& req);

// Null-safe forms for callers that hold a possibly empty pointer.
inline WallTime receivedAt(const LatencyTracePtr& t) { return t ? t->receivedAt() : WallTime{}; }

// KAVRINO_USERDATA (trimmed) joined with "kavrino-latency-trace.jsonl"; the bare name
// (in the working folder) when that is empty.
std::string latencyTraceFilePath();

// Like the debug log, the trace file moves to "<file>.old" (replacing the one before)
// when a line would take it past this size, so that it stays bounded however long the
// installation runs.
inline constexpr size_t kLatencyTraceRotateAbove = 5 * 1024 * 1024;
// Replaces the limit above; 0 restores it.
void setLatencyTraceRotateAboveForTesting(size_t bytes);

}  // namespace kavrino::desktopwire
