// Request normalisation: reduces the desktop application's free-form per-request
// settings (engine, model or alias, reasoning level, service tier, credit route
// priority, prompt images) to the values the engines accept. Pure functions of their
// arguments (they log); an unsupported value never fails a request: it falls back to a
// default and logs one line with the value as sent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktopwire/messages.h"

namespace kavrino::agentenv {

inline constexpr int kMaxPromptImages = 50;
inline constexpr size_t kMaxPromptImageDataChars = 8388608;

// "claude" or "codex"; "claude" for anything else.
std::string normalizeRequestedProvider(std::string_view provider);
// "priority" or "economy".
std::string normalizeKavrinoCreditRoutePriority(std::string_view priority);
// The engine's model identifier, or empty for the engine's default model.
std::string normalizeRequestedModel(std::string_view provider, std::string_view model);

std::string defaultReasoningLevelForProvider(std::string_view provider, std::string_view model);
bool supportsCodexXHighReasoning(std::string_view model);
bool supportsCodexMaxReasoning(std::string_view model);
bool supportsCodexUltraReasoning(std::string_view model);
bool supportsClaudeXHighReasoning(std::string_view model);
bool supportsCodexFastTier(std::string_view model);

std::string normalizeRequestedReasoningLevel(std::string_view provider, std::string_view model,
                                             std::string_view level);
// As above, with the managed-model rules of credits turns of Codex.
std::string normalizeRequestedReasoningLevelForMode(std::string_view provider, std::string_view model,
                                                    std::string_view level, bool credits);
// "fast", "flex" or empty.
std::string normalizeRequestedServiceTier(std::string_view provider, std::string_view model, std::string_view tier);

std::string normalizePromptImageMimeType(std::string_view mimeType);

struct SanitizedImages {
  std::vector<desktopwire::PromptImage> kept;  // in the order sent, with clean type and data
  int dropped = 0;
};
// Keeps at most 50 images of a supported type with non-empty base64 data of at most
// 8388608 characters; a data-URL header is removed (and gives the type when none is set).
SanitizedImages sanitizePromptImages(std::vector<desktopwire::PromptImage> images);

// The prompt with the note that tells the agent how many images did not reach it.
std::string promptWithDroppedImagesNote(std::string_view prompt, int dropped);

// Maps a model name to its identifier on the credits route. The Codex engine installs it
// at start-up; until then the trimmed name passes unchanged. Tests swap it.
void setNormalizeCodexKavrinoCreditsModel(std::function<std::string(std::string_view model)> fn);

}  // namespace kavrino::agentenv
