/*
 * Pins the argument list that RunMCPServer builds, position by position, and checks that neither
 * the API key nor the billing auth shows up in it. One loop compares a table of calls with the
 * expected lists, and two of its rows then have their environment checked.
 */
#include "mcp/launch_command.h"

#include <gtest/gtest.h>

namespace kavrino::mcp {
namespace launch_command_test {

using Args = std::vector<std::string>;

TEST(LaunchCommand, FixedPositionsAndNoSecretsOnTheCommandLine) {
  struct Case {
    const char* name;
    MCPServerCommand got;
    Args want;
  };
  const Case cases[] = {
      {"bare", RunMCPServer("kavrino_k", "/w", "s", 4, "", ""), {"mcp", "/w", "s", "4"}},
      {"log only", RunMCPServer("kavrino_k", "/w", "s", 4, "", " /l "), {"mcp", "/w", "s", "4", "", " /l "}},
      {"state only", RunMCPServer("", "/w", "s", 0, "/st", ""), {"mcp", "/w", "s", "0", "/st"}},
      {"billing", RunMCPServer("", "/w", "s", 1, "", "", " t1 ", " secret "), {"mcp", "/w", "s", "1", "", "", "t1", ""}},
      {"id without auth", RunMCPServer("", "/w", "s", 1, "", "", "t1", " "), {"mcp", "/w", "s", "1"}},
      {"turn state only",
       RunMCPServer("", "/w", "s", 1, "", "", "", "", " /ts "),
       {"mcp", "/w", "s", "1", "", "", "", "", "/ts"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.args, c.want) << c.name;
    EXPECT_FALSE(c.got.command.empty()) << c.name;
    for (const auto& arg : c.got.args) {
      EXPECT_EQ(arg.find("kavrino_k"), std::string::npos) << c.name;
      EXPECT_EQ(arg.find("secret"), std::string::npos) << c.name;
    }
  }
  // The rows are picked by index, so new cases belong at the end. Row 3 has its auth trimmed into
  // the environment; row 4 has a blank auth, which also drops its turn id.
  EXPECT_EQ(cases[3].got.env.at("KAVRINO_MANAGED_BILLING_AUTH"), "secret");
  EXPECT_TRUE(cases[4].got.env.empty());
}

}  // namespace
}  // namespace kavrino::mcp
