// Credits mode of a Codex chat: the configuration overrides that point the app-server's
// model provider at the product's AI gateway (through the local turn proxy), and the
// model catalog file those overrides name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::codex::supervision {

// One catalog entry; a sorted map, so its keys are written in ascending byte order.
using codexModelCatalogEntry = nlohmann::json;

// The family builders: (slug, display name, priority) → entry.
codexModelCatalogEntry codexKavrinoCreditsModelCatalogEntry(const std::string& slug, const std::string& name, int priority);
codexModelCatalogEntry codexKavrinoCreditsGPT56ModelCatalogEntry(const std::string& slug, const std::string& name,
                                                                 int priority);
codexModelCatalogEntry codexKavrinoCreditsFable52ModelCatalogEntry(const std::string& slug, const std::string& name,
                                                                   int priority);
codexModelCatalogEntry codexKavrinoCreditsLunaModelCatalogEntry(const std::string& slug, const std::string& name,
                                                                int priority);
codexModelCatalogEntry codexKavrinoCreditsKimiModelCatalogEntry(const std::string& slug, const std::string& name,
                                                                int priority);
codexModelCatalogEntry codexKavrinoCreditsVestrelModelCatalogEntry(const std::string& slug, const std::string& name,
                                                                   int priority);

// The catalog document {"models": [...]}, two-space indented.
std::string codexKavrinoCreditsModelCatalogJSON();

// Writes a fresh catalog file (0600) named "kavrino-codex-model-catalog-*.json" in TMPDIR
// (else /tmp), registers it for removal at shutdown and returns its path. On failure
// prints one line on standard output, leaves no file and returns "".
std::string writeCodexKavrinoCreditsModelCatalog();

struct CodexCreditsOverrides {
  std::vector<std::string> args;  // "-c", "key=value", ...
  std::string catalogPath;        // the catalog the args name; "" when none was written
};

// The override block of a credits-mode app-server launch; empty when credits mode is off.
// Fails with "Kavrino API key is required to use Kavrino credits" for a blank key. The
// key itself is never part of the block: the provider reads it from the app-server's
// environment, and the agent's shell gets both secret variables emptied. The launch must
// remove catalogPath when the engine it started shuts down.
base::Result<CodexCreditsOverrides> codexKavrinoCreditsProviderOverrides(const std::string& apiKey, bool credits,
                                                                        const std::string& routePriority,
                                                                        const std::string& turnID,
                                                                        const std::string& baseURLOverride);

// The catalog writer's file operations, replaceable for tests of its failure paths.
struct CodexCatalogFileOps {
  std::function<ssize_t(int fd, const void* data, size_t n)> write;
  std::function<int(int fd)> close;
};
CodexCatalogFileOps& codexCatalogFileOps();

}  // namespace kavrino::codex::supervision
