// What the Studio bridge needs from modules above it. Each hook is a process-wide function
// variable set at start-up; the default is stated beside it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavrino::studio {

// A user MCP server as the desktop settings describe it.
struct UserMCPServer {
  std::string name;
  bool enabled = false;
  std::string type;
  std::string preset;
  std::string command;
  std::vector<std::string> args;
};

struct Hooks {
  // The user's MCP servers. Default: none, so no configured server is ever named.
  std::function<std::vector<UserMCPServer>()> readUserMCPServers;
};
Hooks& hooks();

}  // namespace kavrino::studio
