// The one line of activity the desktop shows for a tool call: a short label ("Reading",
// "Running command", "Saving") and a detail, for the agents' built-in tools, the Codex
// engine's tools, the product's Studio, source-control, Blender and media tools, and
// any other tool by a verb in its name. Also the "working_hint" content of a tool call
// and the code preview of the code-running tools.
//
// Pure functions of their arguments apart from reads of the local script table; safe on
// any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "feed/shell_analysis.h"

namespace kavrino::feed {

// Label and detail of a tool call; an empty label (present false) means no hint.
StatusHint categorizeToolUse(std::string_view toolName, std::string_view toolInput);
// {"label","detail"} plus "command" when the call carries code to show; nothing when
// the call has no hint.
std::optional<std::string> toolUseWorkingHintContent(std::string_view toolName, std::string_view toolInput);
// The same for an input the caller has already decoded (anything but an object counts as
// no input), so a long command is not written out and parsed again.
StatusHint categorizeDecodedToolUse(std::string_view toolName, const base::Json& toolInput);
std::optional<std::string> decodedToolUseWorkingHintContent(std::string_view toolName, const base::Json& toolInput);
// The code the Studio and Blender code-running tools carry, cut to 4000 bytes.
std::string studioCommandForToolUse(std::string_view toolName, std::string_view toolInput);

std::string getRelativePathFromSrc(std::string_view path);
bool isTempPath(std::string_view path);
bool isImagePath(std::string_view path);
std::string stripTempPathFromCommand(std::string_view command);
std::string videoStatusName(const base::Json& value);
std::string videoFramesStatusDetail(const base::Json& input);

// A finite number from a JSON number, or from a string such as "12.5" or "12.5s".
std::optional<double> videoNumberArg(const base::Json& value);
// 65 -> "1:05", 3725 -> "1:02:05"; negative counts as 0, fractions are dropped.
std::string formatVideoClock(double seconds);
// "Sword", "Sword and 2 more", or "models" when the value names none.
std::string blenderModelsLabel(const base::Json& models);

}  // namespace kavrino::feed
