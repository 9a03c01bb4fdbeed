// The steps of a request that reach into the session registry, request normalisation and
// the media tools, gathered so the connection code reads as the sequence it is.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/desktopwire/messages.h"

namespace kavrino::desktop {

// Provider, model, reasoning level and service tier, written back into the request.
void normalizeRequest(desktopwire::InferenceRequest& req);
// Keeps the acceptable images and saves them as files; returns how many were dropped.
int prepareImages(desktopwire::InferenceRequest& req);
// Resolves the video attachments for the chat; unresolvable ones are dropped.
void resolveAttachments(desktopwire::InferenceRequest& req);
// Puts the attachments' note into the prompt text and adds the dropped-image note.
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
  // The attachments of a request for the chat that can be used (at most one); the default
  // keeps none, as without the media tools no attachment can be found on disk.
  std::function<std::vector<desktopwire::PromptAttachment>(const std::string& chatID,
                                                           const std::vector<desktopwire::PromptAttachment>&)>
      sanitizePromptAttachments;
  // The prompt with the note that tells the agent about the attachments; the default
  // returns the prompt unchanged.
  std::function<std::string(const std::string& prompt, const std::vector<desktopwire::PromptAttachment>&)>
      promptWithAttachments;
};
MediaHooks& mediaHooks();
void setWarmPromptCaches(std::function<void(const std::string&, const std::string&)> fn);

}  // namespace kavrino::desktop
