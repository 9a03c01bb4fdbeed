// The route lives in its own file: it is the only part of the vault code that needs the
// HTTP layer, so the vault's tests link without it.
#include <nlohmann/json.hpp>

#include "base/net/http.h"
#include "internal/vaultmcp/discovery.h"

namespace kavrino::vaultmcp {

void handleSetupObsidianVaults(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET") {
    base::net::methodNotAllowed(w, "GET, HEAD");
    return;
  }
  foundVaults found = findObsidianVaults();
  base::Json vaults = base::Json::array();
  for (const auto& v : found.vaults) vaults.push_back(obsidianVaultJSON(v));
  base::Json answer = base::Json::object();
  answer["success"] = true;
  answer["installed"] = found.installed;
  answer["vaults"] = std::move(vaults);
  base::net::writeJSON(w, 200, answer);
}

}  // namespace kavrino::vaultmcp
