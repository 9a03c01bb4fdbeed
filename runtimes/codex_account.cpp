/*
 * Turns the Codex agent's auth.json into an account status with plan, email, account id and last
 * refresh. The route handler calls readCodexAccountStatus, which tries the candidate homes in
 * order until it meets an auth.json that is not absent. The path reader then decodes the payloads
 * of the stored ID and access tokens and picks the fields from their claims, the ID token's first.
 * A lookup that misses gives null or an empty string, so an incomplete file yields fewer fields,
 * not an error.
 */
#include "runtimes/codex_account.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/env.h"
#include "base/fs.h"
#include "base/net/http.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/user_dirs.h"
#include "runtimes/distinct_folders.h"

namespace kavrino::runtimes {

namespace {

// The Codex agent keeps its ChatGPT claims under keys named after OpenAI's API origin.
constexpr const char* kAuthClaim = "https://api.openai.com/auth";
constexpr const char* kProfileClaim = "https://api.openai.com/profile";

// The -1 also covers '=', so padding left anywhere in the text makes the decoder refuse it.
int urlBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe base64, with or without its padding; nullopt for anything malformed.
std::optional<std::string> decodeURLBase64(std::string_view s, bool padded) {
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    // At most two '=' are stripped; a third stays and fails as a character outside the alphabet.
    // "QQ==" leaves "QQ" with pad 2, and 2 % 4 equals 4 - 2.
    size_t pad = 0;
    while (pad < 2 && !s.empty() && s.back() == '=') {
      s.remove_suffix(1);
      ++pad;
    }
    if ((s.size() + pad) % 4 != 0 || (pad > 0 && s.size() % 4 != 4 - pad)) return std::nullopt;
  }
  // One leftover character carries only 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  // Only the low `bits` bits of acc are still pending; older ones shift out of the unsigned value
  // harmlessly. For "QUI" (16, 20, 8), 12 bits give 65 'A' and keep 4, then 10 bits give 66 'B'
  // and the last 2 are dropped.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = urlBase64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The pointer refers into payload, which must outlive it. Null covers an undecodable token as well
// as a missing or non-object claim, so callers can fall back to the other token.
const base::Json* objectMember(const std::optional<base::Json>& payload, const char* key) {
  if (!payload || !payload->is_object()) return nullptr;
  auto it = payload->find(key);
  if (it == payload->end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string stringMember(const base::Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return "";
  auto it = obj->find(key);
  return it != obj->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// An unset or blank CODEX_HOME enters as an empty string and relies on distinctFolders to drop it.
// Order matters: of two spellings of one folder, the first is kept.
std::vector<std::string> codexHomeCandidates() {
  std::vector<std::string> dirs{base::env::trimmed("CODEX_HOME")};
  if (std::string home = platform::homeDir(); !home.empty()) dirs.push_back(base::joinPath(home, ".codex"));
  if (std::string profile = base::env::trimmed("USERPROFILE"); !profile.empty())
    dirs.push_back(base::joinPath(profile, ".codex"));
  return distinctFolders(dirs);
}

// Both flags are always written; a text field is left out when empty, so clients must treat it as
// optional.
base::Json codexAccountStatus::toJson() const {
  base::Json j = base::Json::object();
  j["success"] = success;
  j["found"] = found;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("account_plan_raw", accountPlanRaw);
  put("account_plan", accountPlan);
  put("account_email", accountEmail);
  put("account_id", accountID);
  put("last_refresh", lastRefresh);
  put("error", error);
  return j;
}

// Takes the text between the first two dots, or up to the end if there is no second: in "h.p.s"
// the dots are at 1 and 3, giving length 1. An empty token has no dot and gives nullopt.
std::optional<base::Json> decodeJWTPayload(const std::string& token) {
  size_t first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  std::string_view part = std::string_view(token).substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                                : second - first - 1);
  auto raw = decodeURLBase64(part, false);
  if (!raw) raw = decodeURLBase64(part, true);
  if (!raw) return std::nullopt;
  auto payload = base::parseJson(*raw);
  if (!payload || !payload->is_object()) return std::nullopt;
  return std::move(*payload);
}

std::string normalizeCodexAccountPlan(const std::string& plan) { return base::toLowerAscii(base::trimSpace(plan)); }

// An unknown plan comes back trimmed and in lower case, and an empty one stays empty; " ProLite "
// becomes "Pro Lite".
std::string codexAccountPlanDisplayName(const std::string& plan) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"go", "Go"},
      {"free", "Free"},
      {"plus", "Plus"},
      {"pro", "Pro"},
      {"prolite", "Pro Lite"},
      {"team", "Team"},
      {"business", "Business"},
      {"edu", "Edu"},
      {"education", "Edu"},
      {"enterprise", "Enterprise"},
      {"hc", "Enterprise"},
      {"enterprise_cbp_usage_based", "Enterprise CBP Usage Based"},
      {"self_serve_business_usage_based", "Self Serve Business Usage Based"},
  };
  std::string normalized = normalizeCodexAccountPlan(plan);
  for (const auto& [key, name] : kNames)
    if (normalized == key) return name;
  return normalized;
}

std::pair<codexAccountStatus, std::optional<base::Error>> readCodexAccountStatusFromAuthPath(const std::string& path) {
  codexAccountStatus status;
  auto data = base::readFile(path, 16 << 20);
  if (!data) return {status, data.error()};
  // Set before parsing, so a file that is there but holds bad JSON is reported as found together
  // with the error.
  status.found = true;
  auto doc = base::parseJson(*data);
  if (!doc) return {status, doc.error()};
  const base::Json* tokens = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("tokens");
    if (it != doc->end() && it->is_object()) tokens = &*it;
  }
  auto idPayload = decodeJWTPayload(stringMember(tokens, "id_token"));
  auto accessPayload = decodeJWTPayload(stringMember(tokens, "access_token"));
  // The fallback is for the whole object, not for each field: if the ID token has this claim
  // without a plan, the access token's plan is not consulted.
  const base::Json* auth = objectMember(idPayload, kAuthClaim);
  if (!auth) auth = objectMember(accessPayload, kAuthClaim);
  const base::Json* profile = objectMember(idPayload, kProfileClaim);
  if (!profile) profile = objectMember(accessPayload, kProfileClaim);

  std::string plan = stringMember(auth, "chatgpt_plan_type");
  std::string accountID = stringMember(tokens, "account_id");
  if (accountID.empty()) accountID = stringMember(auth, "chatgpt_account_id");
  std::string email = stringMember(profile, "email");
  if (email.empty() && idPayload) email = stringMember(&*idPayload, "email");
  if (email.empty() && accessPayload) email = stringMember(&*accessPayload, "email");

  status.success = true;
  status.accountPlanRaw = normalizeCodexAccountPlan(plan);
  status.accountPlan = codexAccountPlanDisplayName(plan);
  status.accountEmail = email;
  status.accountID = accountID;
  status.lastRefresh = doc->is_object() ? stringMember(&*doc, "last_refresh") : "";
  return {status, std::nullopt};
}

// Only ENOENT moves on to the next home. Any other failure, such as denied access or bad JSON,
// ends the search and is returned, so it is not masked by a later home's account.
std::pair<codexAccountStatus, std::optional<base::Error>> readCodexAccountStatus() {
  for (const auto& home : codexHomeCandidates()) {
    auto result = readCodexAccountStatusFromAuthPath(base::joinPath(home, "auth.json"));
    if (result.second && result.second->sysErrno() == ENOENT) continue;
    return result;
  }
  return {codexAccountStatus{.success = true}, std::nullopt};
}

void handleSetupCodexAccountStatus(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET" && r.method != "POST") return base::net::methodNotAllowed(w, "GET, HEAD, POST");
  auto [status, err] = readCodexAccountStatus();
  // A read failure is still answered with status 200; clients tell it by success being false and
  // by the error text.
  status.success = !err;
  if (err) status.error = err->text();
  base::net::writeJSON(w, 200, status.toJson());
}

}  // namespace kavrino::runtimes
