// The steps of a request that reach into the session registry, request normalisation and
// the media tools, gathered so the connection code reads as the sequence it is.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/desktopwire/messages.h"

namespace kavrino::desktop {

// Provider, model, reasoning level and service tier, written back into the request.
void normalizeRequest(desktopwire::InferenceRequest& req);
// Keeps the acceptable images and saves them as files; returns how many were dropped.
int prepareImages(desktopwire::InferenceRequest& req);
// Resolves the video attachments for the chat; unresolvable ones are dropped.
void resolveAttachments(desktopwire::InferenceRequest& req);
// Adds the attachments' description and the dropped-image note to the prompt text.
void extendPromptText(desktopwire::InferenceRequest& req, int droppedImages);

int evictIdleSessions(std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point now);
void removeSession(const std::string& chatID);
void killAllSessionsWithReason(const std::string& reason);
int activeSessionCount();

// Warms the system prompt and package caches for a key (set by the prompt assets).
void warmPromptCaches(const std::string& key, const std::string& reason);

// The media tools fill these when they land.
struct MediaHooks {
  // Saves kept images as files (sets PromptImage::File); may drop images it cannot save.
  std::function<void(desktopwire::InferenceRequest&)> saveImages;
  // Resolves attachments for the chat; the default finds none.
  std::function<void(desktopwire::InferenceRequest&)> resolveAttachments;
  // The text that describes the resolved attachments to the agent.
  std::function<std::string(const desktopwire::InferenceRequest&)> describeAttachments;
};
MediaHooks& mediaHooks();
void setWarmPromptCaches(std::function<void(const std::string&, const std::string&)> fn);

}  // namespace kavrino::desktop
