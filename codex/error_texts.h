// Reading the error texts of a Codex turn: the "error" notification's message and retry
// flag, the model-service JSON payload inside an error, the errors the prompt driver
// acts on (a model a ChatGPT sign-in may not use, a busy credits route), and the plain
// sentence the user sees for a failed turn. Pure; safe on any task.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::codex {

std::string codexNotificationErrorMessage(const base::Json& params, std::string_view fallback);
bool codexNotificationWillRetry(const base::Json& params);
bool isCodexChatGPTAccountModelError(const base::Error* err);
bool codexChatGPTAccountModelErrorMatchesMessage(std::string_view text);
bool isCodexKavrinoRouteUnavailableError(const base::Error* err);
std::string formatCodexUserError(const std::string& text);
// (user text, code) of the first candidate that decodes to a payload; both empty when none.
std::pair<std::string, std::string> extractCodexErrorPayload(std::string_view text);
std::vector<std::string> codexErrorJSONCandidates(std::string_view text);
std::vector<std::string> embeddedCodexJSONObjects(std::string_view text);
struct codexErrorPayload {
  std::string userText;
  std::string code;
  bool ok = false;
};
codexErrorPayload decodeCodexErrorPayload(std::string_view text);
std::string rewriteCodexKnownError(std::string_view text);
std::string rewriteCodexMissingProjectDirError(std::string_view text);
std::string codexDisplayModelName(std::string_view model);

}  // namespace kavrino::codex
