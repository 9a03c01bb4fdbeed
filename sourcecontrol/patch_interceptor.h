// The apply_patch interceptor of a Codex turn proxy. Every model request carries the whole
// conversation; where an apply_patch call's output is empty, reads "aborted" or reports an
// incompatible payload, the patch is applied here to the chat's local script mirror (once
// per call id, for the interceptor's whole life) and the outcome text replaces the output
// before the request is forwarded. Repeated patches (same added/removed lines three times
// in a turn) and long runs on one file (more than 20 file-changing patches in a row) are
// refused with guidance; a patch that would change nothing counts as a refusal.
//
// The rewritten body differs from the original only in the replaced outputs: the rest of
// the bytes, numbers and member order included, is copied as it came.
//
// Threading: any task. `walk` serialises rewrites (file writes included) and turn resets;
// `mu` guards the fields and is held only for short reads and writes. Lock order: walk
// before mu. A sub-agent scope runs under its parent's walk and takes only its own mu.
// onChanged is called with no lock held.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace kavrino::sourcecontrol {

class codexApplyPatchInterceptor {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  void SetSessionID(const std::string& id);
  // Starts a new turn: counts, runs, file digests and sub-agent scopes are dropped; the
  // stored outputs stay, so a call handled earlier is never applied again.
  void ResetTurn(const std::string& turnID);
  // (body to forward, changed). requestTurnID is the proxy's turn id when the request
  // arrived; agentKey names a sub-agent's scope, empty for the main agent. The body is
  // taken by value and handed back moved when unchanged, so a large request is not copied.
  std::pair<std::string, bool> RewriteRequestBodyFor(std::string body, const std::string& requestTurnID,
                                                     const std::string& agentKey);
  int Refusals() const;
  TimePoint FirstRefusalAt() const;  // the zero time when there was none
  std::pair<int, TimePoint> AgentRefusals(const std::string& agentKey) const;

  // Called with the current turn id after each file-changing patch; may be unset. Set
  // before the first request.
  std::function<void(const std::string& turnID)> onChanged;

 private:
  std::shared_ptr<codexApplyPatchInterceptor> agentScope(const std::string& key);
  std::pair<std::string, bool> rewriteWalkLocked(std::string_view body);
  std::string resultFor(const std::string& callID, const std::string& patch);
  std::pair<std::string, bool> repeatRefusal(const std::string& fingerprint, const std::string& path);
  void noteChangedApply(const std::string& path);
  void noteChangedForSpend();
  void noteRefusalLocked();
  void noteRefusal();
  void noteOtherToolCall(const std::string& callID);
  std::string patchPrimaryTarget(const std::string& patch);
  void forgiveReloadedFile(const std::string& fingerprint, const std::string& target);
  void observeTarget(const std::string& target);
  std::string session() const;
  std::string currentTurnID() const;

  std::mutex walk;
  mutable std::mutex mu;
  std::map<std::string, std::string> results;  // guarded by mu
  std::string turnID;                          // guarded by mu
  std::map<std::string, int> fingerprintCounts;
  std::string lastFile;
  int lastFileRun = 0;
  std::set<std::string> seenOtherCalls;
  std::map<std::string, std::string> fileSeen;  // file key → SHA-256 after the last patch
  std::map<std::string, std::string> fingerprintFile;
  std::map<std::string, int> reloadForgiven;
  int refusals = 0;
  TimePoint firstRefusalAt{};
  std::map<std::string, std::shared_ptr<codexApplyPatchInterceptor>> agents;
  std::string sessionID;
};

// (fingerprint, primary path); both empty for a patch that does not parse.
std::pair<std::string, std::string> codexApplyPatchFingerprint(std::string_view patch);
struct codexFileHash {
  std::string text;
  bool readable = false;
  std::string digest;  // 32 bytes; zeros when unreadable
};
codexFileHash codexApplyPatchFileHash(const std::string& path);
bool codexApplyPatchOutputAborted(std::string_view text);
// The patch text of a call item: its "arguments" (raw, or the "input"/"patch" it holds as
// JSON), else its freeform "input".
std::string codexApplyPatchCallArguments(const base::Json& item);
// A call output as text: a string; an object's "content" string or the texts of its
// content parts; the texts of an array of content parts.
std::string codexFunctionCallOutputText(const base::Json& output);

}  // namespace kavrino::sourcecontrol
