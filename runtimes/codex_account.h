// The Codex agent's home folders and the ChatGPT account it is signed in with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::runtimes {

// The folders where a Codex home may be, in order: CODEX_HOME (trimmed, as written),
// <home>/.codex, <USERPROFILE>/.codex. A folder already listed is skipped only when it is
// the same folder (same device and inode, else the same cleaned path); a folder that
// differs only in letter case is another folder here and stays, so that nothing which
// clears credentials or secrets from every home leaves one behind.
std::vector<std::string> codexHomeCandidates();

struct codexAccountStatus {
  bool success = false;
  bool found = false;
  std::string accountPlanRaw, accountPlan, accountEmail, accountID, lastRefresh, error;
  base::Json toJson() const;  // empty strings left out
};

// The first candidate whose auth.json exists decides, failures included; none at all is
// success without an account. The error is the read or decoding failure.
std::pair<codexAccountStatus, std::optional<base::Error>> readCodexAccountStatus();
std::pair<codexAccountStatus, std::optional<base::Error>> readCodexAccountStatusFromAuthPath(const std::string& path);
// The payload of a JSON Web Token (unsigned, unchecked), when it is a JSON object.
std::optional<base::Json> decodeJWTPayload(const std::string& token);
std::string normalizeCodexAccountPlan(const std::string& plan);
std::string codexAccountPlanDisplayName(const std::string& plan);

// GET or POST "/setup/codex-account/status": always 200 with the status record.
void handleSetupCodexAccountStatus(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::runtimes
