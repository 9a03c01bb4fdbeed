// The install of the managed Codex runtime as the desktop sees it: failures classified
// into a class and a stage with a user text, one install at a time for every trigger
// (later callers share the running install's outcome), and POST /setup/install-codex
// with an optional stream of progress events.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::runtimes {

// "tls_untrusted_root", "tls_other", "http_4xx", "http_5xx", "http_other", "timeout",
// "dns", "connect", "checksum", "disk" or "unknown", from the error's data (kinds, HTTP
// status, errno, certificate verification result), never its text.
std::string classifyCodexInstallCause(const base::Error& err);
// (class, stage); the stage is empty when the chain has none.
std::pair<std::string, std::string> classifyCodexInstallError(const base::Error& err);
// The remote server's status in the chain: the download's, else the lookup's.
std::optional<int> codexInstallErrorStatus(const base::Error& err);
std::string codexInstallUserError(const std::optional<base::Error>& err);
std::string codexInstallFailureText(const std::string& P, const base::Error& err);

struct codexInstallResult {
  std::string version{};
  bool updated = false;
  bool checkedForUpdate = false;
  std::optional<base::Error> err{};
  std::optional<base::Error> lookupErr{};
};
using CodexInstallRun = std::function<codexInstallResult(const base::ContextPtr&)>;

nlohmann::ordered_json codexInstallResponseDiagnostics(const std::string& P, const codexInstallResult& result);

// Runs `run` unless an install for the same key runs already, then shares its outcome.
// A caller whose own context ends gets its error at once; the install goes on.
class codexInstallCoordinator {
 public:
  codexInstallResult run(const base::ContextPtr& ctx, const std::string& key, const CodexInstallRun& fn);
  // Callers now waiting on the running install for `key` (0 when none runs).
  int joinedForTesting(const std::string& key);

 private:
  struct Call;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // guarded by mu_
};

codexInstallResult runCodexInstallIntent(const base::ContextPtr& ctx, codexInstallCoordinator& coordinator,
                                         const std::string& key, bool requireUpdateCheck, const CodexInstallRun& fn);
// Every install of the managed runtime goes through here.
codexInstallResult runCoalescedCodexInstall(const base::ContextPtr& ctx, const std::string& binaryPath,
                                            bool requireUpdateCheck, const CodexInstallRun& fn);

// "1", "true", "yes" or "on" in any case.
bool parseBoolQuery(const base::net::Request& r, std::string_view key);

void handleSetupInstallCodex(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::runtimes
