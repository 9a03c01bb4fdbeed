#include "codex/supervision/stream_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace kavrino::codex::supervision {
namespace stream_rules_test {

using base::Json;

TEST(CodexStreamRules, AdvancesTurnByScopeTurnAndMethod) {
  struct Case {
    const char* method;
    const char* params;
    const char* scope;
    const char* active;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"item/started", "{}", "parent", "t1", true},
           {"item/started", "{}", "other", "t1", false},
           {"item/started", R"({"turnId":"t2"})", "parent", "t1", false},
           {"item/started", R"({"turnId":"t2"})", "child", "t1", true},
           {"item/started", R"({"turn":{"id":"t1"}})", "parent", "t1", true},
           {"item/started", R"({"turnId":"t2"})", "parent", "", true},
           {"thread/tokenUsage/updated", "{}", "parent", "", true},
           {"mcpServer/startupStatus/updated", "{}", "parent", "", false},
           {"account/rateLimits/updated", "{}", "parent", "", false},
       }) {
    EXPECT_EQ(codexNotificationAdvancesTurn(c.method, Json::parse(c.params), c.scope, c.active), c.want)
        << c.method << " " << c.params << " " << c.scope;
  }
}

TEST(CodexStreamRules, WorkTable) {
  struct Case {
    const char* method;
    const char* params;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"item/started", R"({"item":{"type":"commandExecution"}})", true},
           {"item/started", R"({"item":{"type":"agentMessage","text":"hi"}})", false},
           {"item/completed", R"({"item":{"type":"agentMessage","text":"hi"}})", true},
           {"item/completed", R"({"item":{"type":"reasoning","summary":["thought"]}})", true},
           {"item/completed", R"({"item":{"type":"reasoning","summary":[]}})", false},
           {"item/completed", R"({"type":"mcpToolCall"})", true},
           {"item/agentMessage/delta", R"({"delta":"  "})", false},
           {"item/agentMessage/delta", R"({"delta":"x"})", true},
           {"item/reasoning/textDelta", R"({"content":{"text":"x"}})", true},
           {"item/reasoning/summaryTextDelta", R"({"delta":{"text":"x"}})", true},
           {"item/commandExecution/outputDelta", R"({"chunk":"out"})", true},
           {"item/commandExecution/outputDelta", R"({"delta":""})", false},
           {"item/mcpToolCall/progress", "{}", true},
           {"turn/completed", "{}", false},
       }) {
    EXPECT_EQ(codexNotificationIsWork(c.method, Json::parse(c.params)), c.want) << c.method << " " << c.params;
  }
}

}  // namespace stream_rules_test
}  // namespace kavrino::codex::supervision
