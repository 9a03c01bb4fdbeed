// How long a request forwarded to the service may take: per-method time-outs and the
// per-tool time budgets in Studio, which a request may lengthen but never shorten.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kAgentMCPToolPrefix = "mcp__kavrino__";

// The tool name without the agent host's prefix; compared exactly, no case folding.
std::string_view bareKavrinoToolName(std::string_view name);

Duration edgeStudioTierBudget(std::string_view toolName);
// 0 when none of "timeout_seconds", "timeoutSeconds", "timeout" holds a usable number.
Duration requestedEdgeStudioBudget(const base::Json* arguments);
Duration edgeStudioBudgetForTool(std::string_view toolName, const base::Json* arguments);
Duration resolveEdgeRequestTimeout(const mcpwire::Request& req);

// Seconds from a JSON number or from a text that starts with a decimal number.
std::optional<double> toFloatSeconds(const base::Json& value);

}  // namespace kavrino::mcp
