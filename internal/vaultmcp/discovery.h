// Finding the user's Obsidian vaults for the settings screen: the vaults that the Obsidian
// application has registered in its own "obsidian.json", and whether the application is
// installed. Only reads; the application's files are never changed. Nothing is kept
// between requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::vaultmcp {

struct obsidianVault {
  std::string ID;
  std::string Name;
  std::string Path;
  bool Open = false;
  bool Exists = false;
  int64_t TS = 0;
};

// {"id", "name", "path", "open" (only when true), "exists", "ts" (only when not 0)}.
base::Json obsidianVaultJSON(const obsidianVault& v);

std::vector<std::string> obsidianConfigCandidates(std::string_view configDir, std::string_view home,
                                                  std::string_view system);
// Open vaults first, then the newest timestamp, then by path.
std::vector<obsidianVault> parseObsidianVaults(std::string_view registry);
std::vector<std::string> obsidianAppCandidates(std::string_view system, std::string_view home);
bool obsidianAppInstalled(std::string_view system, std::string_view home);

struct foundVaults {
  bool installed = false;
  std::vector<obsidianVault> vaults;
};
foundVaults findObsidianVaults();

// GET "/setup/obsidian/vaults": {"success": true, "installed": ..., "vaults": [...]}.
void handleSetupObsidianVaults(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::vaultmcp
