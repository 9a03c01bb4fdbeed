// Whether the place open in Roblox Studio is the one a mirror file was read from: saving
// an adopted or restored script into another place would overwrite an unrelated script.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"

namespace kavrino::sourcecontrol {

// The failure of one commit attempt or place check. `msg` is the error's text, `reason`
// the sentence shown to the agent or the user (often empty).
struct codexAutoCommitError {
  std::string kind;  // "unconfirmed", "transient", "conflict", "not_sent", "removed", "other"
  std::string msg;
  std::string reason;
};

// The place open in Studio and whether one was found. Default: ask the service's edge for
// its tool list and read result._metadata.placeId (10 s on top of ctx). Replaceable in
// tests; it never logs (the key travels in the URL).
extern std::function<std::pair<std::string, bool>(const base::ContextPtr& ctx, const std::string& apiKey)>
    codexStudioPlaceLookup;

// Nothing when Studio has mirrorPlace open, else an error of kind "unconfirmed".
std::optional<codexAutoCommitError> codexVerifyMirrorPlace(const base::ContextPtr& ctx, const std::string& apiKey,
                                                           const std::string& mirrorPlace);

}  // namespace kavrino::sourcecontrol
