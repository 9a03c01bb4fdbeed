/*
 * Adapts requests for the connection code: it normalises their fields, filters images and
 * attachments, extends the prompt text, and passes session housekeeping on to the session manager.
 * For one request, resolveAttachments and prepareImages come before extendPromptText, which uses
 * the kept attachments and images and the dropped count. Media work goes through replaceable hooks
 * with working defaults; cache warming goes through a callback guarded by a mutex.
 */
#include "desktop/session_ops.h"

#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "agentenv/normalize.h"
#include "agentenv/session_manager.h"

namespace kavrino::desktop {
namespace {

std::mutex gWarmMu;
std::function<void(const std::string&, const std::string&)> gWarm;  // guarded by gWarmMu

}  // namespace

MediaHooks& mediaHooks() {
  static MediaHooks h = [] {
    MediaHooks d;
    d.saveImages = [](desktopwire::InferenceRequest&) {};
    // Without the media tools no attachment can be found on disk.
    d.sanitizePromptAttachments = [](const std::string&, const std::vector<desktopwire::PromptAttachment>&) {
      return std::vector<desktopwire::PromptAttachment>();
    };
    d.promptWithAttachments = [](const std::string& prompt, const std::vector<desktopwire::PromptAttachment>&) {
      return prompt;
    };
    return d;
  }();
  return h;
}

void setWarmPromptCaches(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(gWarmMu);
  gWarm = std::move(fn);
}

// Copies the callback under the lock and calls it outside, so a slow warm-up does not block the
// setter and the callback may itself replace gWarm. Does nothing while none is set.
void warmPromptCaches(const std::string& key, const std::string& reason) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lock(gWarmMu);
    fn = gWarm;
  }
  if (fn) fn(key, reason);
}

// The order matters: the model is normalised for the already normalised provider, and the last two
// steps use both.
void normalizeRequest(desktopwire::InferenceRequest& req) {
  req.Provider = agentenv::normalizeRequestedProvider(req.Provider);
  req.Model = agentenv::normalizeRequestedModel(req.Provider, req.Model);
  req.ReasoningLevel =
      agentenv::normalizeRequestedReasoningLevelForMode(req.Provider, req.Model, req.ReasoningLevel, desktopwire::creditsMode(req));
  req.ServiceTier = agentenv::normalizeRequestedServiceTier(req.Provider, req.Model, req.ServiceTier);
}

int prepareImages(desktopwire::InferenceRequest& req) {
  auto sanitized = agentenv::sanitizePromptImages(std::move(req.Images));
  req.Images = std::move(sanitized.kept);
  mediaHooks().saveImages(req);
  return sanitized.dropped;
}

void resolveAttachments(desktopwire::InferenceRequest& req) {
  req.Attachments = mediaHooks().sanitizePromptAttachments(req.SessionID, req.Attachments);
}

void extendPromptText(desktopwire::InferenceRequest& req, int droppedImages) {
  req.Prompt = mediaHooks().promptWithAttachments(req.Prompt, req.Attachments);
  // A request left with no images and only blank text gets no note, so it stays blank: with the
  // default hooks, "  " whose single image was dropped remains "  ".
  if (!req.Images.empty() || !base::trimSpace(req.Prompt).empty()) {
    req.Prompt = agentenv::promptWithDroppedImagesNote(req.Prompt, droppedImages);
  }
}

int evictIdleSessions(std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point now) {
  return agentenv::sessionManager().EvictIdleSessions(limit, now);
}

void removeSession(const std::string& chatID) { agentenv::sessionManager().Remove(chatID); }

void killAllSessionsWithReason(const std::string& reason) { agentenv::sessionManager().killAllWithReason(reason); }

int activeSessionCount() { return agentenv::sessionManager().Count(); }

}  // namespace kavrino::desktop
