/*
 * Reports the state of a Studio beta feature and relays notices that Studio needs a restart. At
 * start, the keeper task reads the feature into a studioAssetUploadBetaState, logs it, reduces it
 * to a reason word and posts that as an analytics event from a second task. Separately, two HTTP
 * handlers serve restarts: one gives a fixed refusal, the other decodes a notice, normalises its
 * reason and forwards it to the desktop over the active WebSocket. Failures to post or deliver do
 * not reach the caller.
 */
#include "studio/beta_feature.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/net/http_client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "agentenv/write_path.h"
#include "internal/desktopwire/messages.h"
#include "mcp/host_settings.h"
#include "mcp/saved_key.h"
#include "platform/executable.h"
#include "platform/studio_prefs.h"
#include "platform/user_dirs.h"

namespace kavrino::studio {
namespace {

using namespace std::chrono_literals;

constexpr size_t kRestartNoticeMaxBytes = 4096;
// Longer error texts are cut to this many bytes before they go into the analytics event; the log
// line keeps the full text.
constexpr size_t kBetaEventErrorMaxBytes = 150;

std::string cutBytes(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// A field that is absent or null keeps its default, while one of the wrong type rejects the whole
// notice. Unknown keys are ignored.
base::Result<studioRestartNotice> decodeRestartNotice(std::string_view body) {
  auto doc = base::parseJson(body);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("not a JSON object");
  studioRestartNotice n;
  for (auto [key, field] : {std::pair{"reason", &n.Reason}, std::pair{"platform", &n.Platform},
                            std::pair{"upload", &n.Upload}, std::pair{"session_id", &n.SessionID}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return base::fail(std::string(key) + " is not a string");
    *field = it->get<std::string>();
  }
  if (auto it = doc->find("can_restart"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::fail("can_restart is not a boolean");
    n.CanRestart = it->get<bool>();
  }
  return n;
}

}  // namespace

// Despite its name it changes nothing. A good read sets readOnly and enabled; a failed one leaves
// both false and fills error, so enabled means something only when error is empty.
studioAssetUploadBetaState ensureStudioAssetUploadBetaFeature() {
  studioAssetUploadBetaState s;
  s.platform = platform::osName();
  auto on = platform::readStudioBetaFeature("CreateAssetAsync");
  if (on) {
    s.readOnly = true;
    s.enabled = *on;
  } else {
    s.error = on.error().text();
  }
  return s;
}

void logStudioAssetUploadBeta(const std::string& trigger, const studioAssetUploadBetaState& s) {
  KLOG("[STUDIO BETA] CreateAssetAsync trigger={} platform={} supported={} changed={} studio_running={} err={}", trigger,
       s.platform, s.supported, s.changed, s.studioRunning, base::goQuote(s.error));
}

studioAssetUploadBetaState ensureStudioAssetUploadBetaQuietly(const std::string& trigger) {
  auto s = ensureStudioAssetUploadBetaFeature();
  logStudioAssetUploadBeta(trigger, s);
  return s;
}

// The error is tested first because a failed read also leaves enabled false and would otherwise
// pass for "off_read_only".
std::string studioBetaReason(const studioAssetUploadBetaState& s) {
  if (!s.error.empty()) return "failed";
  return s.enabled ? "already_on" : "off_read_only";
}

void reportStudioBetaResult(const std::string& trigger, const studioAssetUploadBetaState& s) {
  logStudioAssetUploadBeta(trigger, s);
  postStudioBetaEvent(studioBetaReason(s), trigger, s.error);
}

void postStudioBetaEvent(const std::string& reason, const std::string& trigger, const std::string& errorText) {
  auto key = mcp::readSavedKavrinoStudioAPIKey();
  if (!key || base::trimSpace(*key).empty()) return;
  // The strings are captured by copy because the task can outlive the caller's arguments. The work
  // belongs on its own task, as it may sleep and then wait for the network.
  base::startDetachedOrLog("[STUDIO BETA]", "a beta report", [key = *key, reason, trigger, errorText] {
    // The executable's digest is computed on a task of its own at start; wait a little.
    std::string md5 = platform::helperExecutableHash();
    // Waits at most 20 times 100 ms, about two seconds. If the digest is still empty, the event is
    // sent with an empty "helper_md5".
    for (int i = 0; i < 20 && md5.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      md5 = platform::helperExecutableHash();
    }
    base::Json client = base::Json::object();
    client["helper_md5"] = md5;
    client["arch"] = platform::archName();
    base::Json event = base::Json::object();
    event["event_type"] = "studio_beta";
    event["source"] = "helper_studio_beta";
    event["reason"] = reason;
    // The event's general fields carry values of another kind here: "provider" holds the operating
    // system, "model" the trigger and "route_priority" the shortened error text. Whoever reads
    // these events depends on that mapping.
    event["provider"] = platform::osName();
    event["model"] = trigger;
    event["route_priority"] = cutBytes(base::trimSpaceCopy(errorText), kBetaEventErrorMaxBytes);
    event["client"] = client;
    base::net::ClientRequest req;
    req.method = "POST";
    req.url = mcp::codexSpendCheckpointSiteAPIBase(key) + "/analytics/ai-provider-event";
    req.headers.set("Content-Type", "application/json");
    req.headers.set("X-Kavrino-API-Key", key);
    req.body = base::dumpJson(event);
    req.timeout = 8s;
    // The reply is not used, so one byte is enough, and truncate is set to go with that limit.
    req.maxBodyBytes = 1;
    req.truncate = true;
    (void)base::net::fetch(req);  // analytics are best effort
  });
}

void startStudioAssetUploadBetaKeeper() {
  static std::atomic<bool> started{false};
  // exchange returns the previous value, so exactly one caller sees false and goes on, even when
  // several arrive at once. The flag is never reset, so the read is not repeated if the task
  // fails.
  if (started.exchange(true)) return;
  base::startDetachedOrLog("[STUDIO BETA]", "the beta keeper", [] {
    try {
      reportStudioBetaResult("helper_start", ensureStudioAssetUploadBetaFeature());
    } catch (const std::exception& e) {
      KLOG("[STUDIO BETA] keeper stopped: {}", e.what());
    }
  });
}

// Optional fields are left out instead of being sent empty, which studioRestartNeededMessage uses
// to drop the session id.
base::Json toJson(const studioRestartNotice& n) {
  base::Json j = base::Json::object();
  j["reason"] = n.Reason;
  j["platform"] = n.Platform;
  if (!n.Upload.empty()) j["upload"] = n.Upload;
  if (n.CanRestart) j["can_restart"] = true;
  if (!n.SessionID.empty()) j["session_id"] = n.SessionID;
  return j;
}

std::string studioRestartNeededMessage(const studioRestartNotice& notice, const std::string& sessionID) {
  studioRestartNotice content = notice;
  // The id travels in the message envelope. Clearing it in the copy makes toJson omit it from the
  // content, and the caller's notice stays as it was.
  content.SessionID.clear();
  desktopwire::StreamMessage m;
  m.Type = "studio_restart_needed";
  m.SessionID = base::trimSpaceCopy(sessionID);
  m.Content = base::dumpJson(toJson(content));
  return desktopwire::encode(m);
}

void handleStudioRestart(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  base::Json j = base::Json::object();
  // The refusal is sent with status 200, so a client has to look at "success" and not at the HTTP
  // code.
  j["success"] = false;
  j["status"] = "unsupported";
  j["error"] =
      "Kavrino can't restart Studio on this computer. Quit Roblox Studio completely (on a Mac: Cmd+Q), open it "
      "again, then import again.";
  base::net::writeJSON(w, 200, j);
}

void handleStudioRestartNeeded(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto body = r.readBody(kRestartNoticeMaxBytes);
  // A body that could not be read and one that does not decode end in the same 400 answer.
  auto notice = body ? decodeRestartNotice(*body) : base::Result<studioRestartNotice>(base::fail(body.error()));
  if (!notice) return base::net::writeText(w, 400, "invalid body");
  // Just two reasons leave this handler: "beta_off" stays, and anything else, including an empty
  // reason, becomes "upload_blocked".
  if (notice->Reason != "beta_off") notice->Reason = "upload_blocked";
  // A failed delivery is only logged; the request itself was valid and still gets its 200 answer.
  if (auto sent = agentenv::safeWriteToActiveWS(studioRestartNeededMessage(*notice, notice->SessionID)); !sent) {
    KLOG("[STUDIO BETA] restart notice not delivered: {}", sent.error().text());
  }
  base::Json answer = base::Json::object();
  answer["reason"] = notice->Reason;
  base::net::writeJSON(w, 200, answer);
}

}  // namespace kavrino::studio
