// Studio's "CreateAssetAsync Luau API" beta feature, which Studio needs on (and applied by
// a restart) before it accepts the product's uploads. This system only reads it from
// Studio's preferences: the state is reported once at start to the product's analytics,
// and the two restart routes tell the desktop application that Studio needs attention.
#pragma once

#include <string>

#include "base/json.h"
#include "base/net/http.h"

namespace kavrino::studio {

struct studioAssetUploadBetaState {
  bool supported = false;      // this system never switches the feature itself
  bool changed = false;
  bool studioRunning = false;
  std::string error;           // the read error, empty after a good read
  std::string platform;
  bool readOnly = false;       // the state was read
  bool enabled = false;
};

studioAssetUploadBetaState ensureStudioAssetUploadBetaFeature();
// Reads the feature and writes the state log line with the trigger.
studioAssetUploadBetaState ensureStudioAssetUploadBetaQuietly(const std::string& trigger);
void logStudioAssetUploadBeta(const std::string& trigger, const studioAssetUploadBetaState& state);

// "already_on", "off_read_only" or "failed".
std::string studioBetaReason(const studioAssetUploadBetaState& state);
// The state log line and the analytics event.
void reportStudioBetaResult(const std::string& trigger, const studioAssetUploadBetaState& state);
// Posts the "studio_beta" event on a task of its own, only when a product key is saved.
void postStudioBetaEvent(const std::string& reason, const std::string& trigger, const std::string& errorText);
// The first call starts a task that reads and reports the feature ("helper_start").
void startStudioAssetUploadBetaKeeper();

struct studioRestartNotice {
  std::string Reason;
  std::string Platform;
  std::string Upload;
  bool CanRestart = false;
  std::string SessionID;
};
// {"reason", "platform", "upload" when set, "can_restart" when true, "session_id" when set}.
base::Json toJson(const studioRestartNotice& n);

// The "studio_restart_needed" desktop message: the trimmed session id and the notice
// without it as content.
std::string studioRestartNeededMessage(const studioRestartNotice& notice, const std::string& sessionID);

// POST /studio/restart: always the "unsupported" record.
void handleStudioRestart(base::net::ResponseWriter& w, base::net::Request& r);
// POST /studio/restart-needed: a notice of at most 4096 bytes goes to the desktop; the
// answer names the normalised reason, delivered or not.
void handleStudioRestartNeeded(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::studio
