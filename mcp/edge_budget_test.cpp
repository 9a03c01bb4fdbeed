/*
 * Checks the budget arithmetic, the time-outs per method, the reading of seconds and the sorting
 * of transport errors into retryable or not. Most cases sit in tables of literal inputs, and
 * arguments are written as JSON text and parsed first, so numbers, strings and other types reach
 * the code as they would from a request. The functions are called directly, without a connection
 * or any waiting.
 */
#include "mcp/edge_budget.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "mcp/proxy.h"

namespace kavrino::mcp {
namespace edge_budget_test {

using namespace std::chrono_literals;

// The text must be valid JSON, as the result is unwrapped without a check.
base::Json args(const char* text) { return base::parseJson(text).value(); }

TEST(EdgeBudget, RequestedBudgetLengthensButNeverShortensTheTier) {
  struct Case {
    const char* tool;
    const char* arguments;
    Duration want;
  };
  // 1000 is cut to 300s, which lengthens the 120s tier but loses to the 330s one. "soon", -5 and 0
  // are passed over until a later key holds a usable number. The upper-case name matches no tier
  // and gets the default.
  const Case cases[] = {
      {"kavrino_search", R"({"timeout_seconds":10})", 120s},
      {"kavrino_search", R"({"timeout_seconds":200})", 200s},
      {"kavrino_search", R"({"timeout_seconds":1000})", 300s},
      {"kavrino_generate_image", R"({"timeout_seconds":1000})", 330s},
      {"kavrino_search", R"({"timeout_seconds":0.2})", 120s},
      {"kavrino_search", R"({"timeout_seconds":212.3})", 213s},
      {"kavrino_search", R"({"timeout_seconds":"soon","timeout":200})", 200s},
      {"kavrino_search", R"({"timeout_seconds":-5,"timeoutSeconds":0,"timeout":"250s"})", 250s},
      {"kavrino_search", R"({"timeout":true})", 120s},
      {"mcp__kavrino__kavrino_vfx_capture", R"({})", 300s},
      {"KAVRINO_VFX_CAPTURE", R"({})", 120s},
      {"mcp__kavrino__kavrino_sourcecontrol_commitscript", R"({})", 180s},
  };
  for (const auto& c : cases) {
    base::Json a = args(c.arguments);
    EXPECT_EQ(edgeStudioBudgetForTool(c.tool, &a), c.want) << c.tool << " " << c.arguments;
  }
  EXPECT_EQ(requestedEdgeStudioBudget(nullptr), 0s);
  // Asked directly because the 120s tier hides the one-second result in the table above.
  base::Json small = args(R"({"timeout":0.2})");
  EXPECT_EQ(requestedEdgeStudioBudget(&small), 1s);
}

TEST(EdgeBudget, RequestTimeoutByMethod) {
  auto timeoutOf = [](const char* method, const char* params) {
    mcpwire::Request r;
    r.Method = method;
    r.Params = params;
    return resolveEdgeRequestTimeout(r);
  };
  EXPECT_EQ(timeoutOf("initialize", ""), 8s);
  EXPECT_EQ(timeoutOf("tools/list", ""), 8s);
  EXPECT_EQ(timeoutOf("resources/list", ""), 35s);
  // The requested 200s beats the 120s tier, and the 15s margin makes 215s.
  EXPECT_EQ(timeoutOf("tools/call", R"({"name":"kavrino_search","arguments":{"timeout":200}})"), 215s);
  // Without arguments the 330s tier stands, plus 15s.
  EXPECT_EQ(timeoutOf("tools/call", R"({"name":"kavrino_generate_icons"})"), 345s);
  // A list is not a valid set of call parameters, so the fixed value applies.
  EXPECT_EQ(timeoutOf("tools/call", R"([1,2])"), 135s);
}

TEST(EdgeBudget, FloatSeconds) {
  // Each text is parsed as JSON first, so the inner quotes decide between string and number.
  // "1.5e1x" is read up to the x and gives 15; true is not taken as 1.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {R"("45")", 45}, {R"(" 45s ")", 45}, {R"("1.5e1x")", 15}, {R"("s45")", std::nullopt},
      {"12", 12},      {"0.25", 0.25},     {"true", std::nullopt}, {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  // Comparing optionals keeps "no number" apart from a number that is 0.
  for (const auto& [text, want] : cases) EXPECT_EQ(toFloatSeconds(args(text)), want) << text;
}

TEST(EdgeRetry, RetryableTransportFailures) {
  // The second argument is the error's kind. "deadline" and "canceled" rule out a retry before the
  // text is looked at, while "timeout" allows one, because it may leave time on the request's own
  // deadline. The reset by peer is given without a kind, so its wording has to decide.
  const std::pair<base::Error, bool> cases[] = {
      {base::Error("POST http://x: Failure when receiving data from the peer", "reset"), true},
      {base::Error("POST http://x: Server returned nothing (no headers, no data)", "reset"), true},
      {base::Error("POST http://x: Failed sending data to the peer", "reset"), true},
      {base::Error("POST http://x: Send failed since rewinding of the data stream failed", "reset"), true},
      {base::Error("POST http://x: Weird server reply", "io"), false},
      {base::Error("read: connection reset by peer"), true},
      {base::Error("POST http://x: Timeout was reached", "timeout"), true},
      {base::Error("context deadline exceeded", "deadline"), false},
      {base::Error("context canceled", "canceled"), false},
      {base::Error("POST http://x: Couldn't connect to server", "connect"), false},
      {base::Error("http: response body too large", "too_large"), false},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(isRetryableEdgeTransportError(err), want) << err.text();
}

}  // namespace
}  // namespace kavrino::mcp
