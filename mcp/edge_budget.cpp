/*
 * Works out how long a forwarded request may take. A tool call gets the larger of its tool's fixed
 * tier and the time its arguments ask for, plus a margin; other methods get fixed values.
 * Arguments that cannot be used leave the tier in force instead of failing the request.
 */
#include "mcp/edge_budget.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>

#include "base/strings.h"

namespace kavrino::mcp {

using namespace std::chrono_literals;

std::string_view bareKavrinoToolName(std::string_view name) {
  if (base::startsWith(name, kAgentMCPToolPrefix)) name.remove_prefix(kAgentMCPToolPrefix.size());
  return name;
}

Duration edgeStudioTierBudget(std::string_view toolName) {
  std::string_view n = bareKavrinoToolName(toolName);
  if (n == "kavrino_reference_sheet" || n == "kavrino_generate_image" || n == "kavrino_generate_ui_art" ||
      n == "kavrino_generate_icons") {
    // Above the 300s cap on requested budgets, so arguments cannot lengthen this tier.
    return 330s;
  }
  if (n == "kavrino_vfx_capture") return 300s;
  if (n == "kavrino_edit_ctx_run_command" || n == "kavrino_sourcecontrol_commitscript" ||
      n == "kavrino_sourcecontrol_grepscripts") {
    return 180s;
  }
  return 120s;
}

std::optional<double> toFloatSeconds(const base::Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string s = base::trimSpaceCopy(value.get_ref<const std::string&>());
  // The decimal number at the start of the text, so "45s" gives 45.
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool intPart = digits();
  bool fracPart = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fracPart = digits();
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, "." and "s45" do
  // not.
  if (!intPart && !fracPart) return std::nullopt;
  size_t mantissaEnd = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An 'e' without digits is not an exponent: "5e" goes back to the mantissa and gives 5.
    if (!digits()) i = mantissaEnd;
  }
  errno = 0;
  // Only the scanned prefix is converted, so strtod cannot apply its wider syntax: "0x10" gives 0,
  // not 16.
  double v = std::strtod(s.substr(0, i).c_str(), nullptr);
  if (errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

Duration requestedEdgeStudioBudget(const base::Json* arguments) {
  if (arguments == nullptr || !arguments->is_object()) return 0s;
  for (const char* key : {"timeout_seconds", "timeoutSeconds", "timeout"}) {
    auto it = arguments->find(key);
    if (it == arguments->end()) continue;
    auto secs = toFloatSeconds(*it);
    // An unusable value moves on to the next key instead of ending the search. The negated
    // comparison would also reject NaN.
    if (!secs || !(*secs > 0)) continue;
    // Whole nanoseconds, then up to the next whole second, within 1 s .. 300 s.
    double ns = std::trunc(*secs * 1e9);
    // Checked before the cast, since a huge double such as 1e30 does not fit int64_t and
    // converting it would be undefined.
    if (ns >= 300e9) return 300s;
    auto d = Duration(static_cast<int64_t>(ns));
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    // duration_cast cuts toward zero: 212.3 s becomes 212 s, which is less than d, so the result
    // is 213 s.
    if (whole < d) whole += 1s;
    // The lower bound matters for values under a nanosecond, which were truncated to 0 above.
    return std::clamp<Duration>(whole, 1s, 300s);
  }
  return 0s;
}

Duration edgeStudioBudgetForTool(std::string_view toolName, const base::Json* arguments) {
  Duration tier = edgeStudioTierBudget(toolName);
  Duration requested = requestedEdgeStudioBudget(arguments);
  return requested > tier ? requested : tier;
}

Duration resolveEdgeRequestTimeout(const mcpwire::Request& req) {
  if (req.Method == "initialize" || req.Method == "tools/list") return 8s;
  if (req.Method != "tools/call") return 35s;
  auto params = mcpwire::parseToolCallParams(req.Params);
  // Equals the default 120s tier plus the 15s margin used below.
  if (!params) return 135s;
  auto args = base::parseJson(params->Arguments);
  // With null the requested budget is 0, so the tier decides.
  const base::Json* a = args ? &*args : nullptr;
  return edgeStudioBudgetForTool(params->Name, a) + 15s;
}

}  // namespace kavrino::mcp
