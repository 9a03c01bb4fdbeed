/*
 * Decodes JSON server records into structs, normalises them, stores them and builds launch entries
 * from them. A list goes through userMCPServersFromJson, which drops records that do not decode,
 * then normalizeUserMCPServers, which drops invalid and repeated ones. Saving and loading both
 * take this path, so a loaded list already has the canonical types and names that
 * userMCPConfigEntries works from. Saving holds the desktop settings lock, while the launch-wrap
 * records live in a process-wide map under their own mutex. The last functions read entries back
 * from a written configuration and fingerprint them, so that two sets can be compared by content.
 */
#include "extensions/user_mcp_servers.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "agentenv/local_settings.h"
#include "platform/executable.h"

namespace kavrino::extensions {
namespace {

std::string trimUnderscores(std::string s) {
  size_t b = s.find_first_not_of('_');
  // Without this return, an empty or all-underscore string would reach substr with npos, which
  // throws std::out_of_range.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('_');
  return s.substr(b, e - b + 1);
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads a string member; false when it is there with another type.
bool readString(const base::Json& j, const char* key, std::string& out) {
  // A missing or null member succeeds and leaves out untouched, so the struct's default stands;
  // readBool and readMap keep the same rule.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const base::Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// One value that is not a string fails the whole map. Pairs copied before it stay in out, so the
// caller must discard out on false, as userMCPServerFromJson does.
bool readMap(const base::Json& j, const char* key, StringMap& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

std::mutex gBatchWrapsMu;
// Keyed by the trimmed configuration path. setUserMCPConfigBatchWraps stores neither a blank path
// nor an empty record, so a hit means there are wraps.
std::map<std::string, agentenv::LaunchWraps> gBatchWraps;  // guarded by gBatchWrapsMu

}  // namespace

// Compares exactly, so a variant such as "Kavrino" is caught only after normalisation has lowered
// it.
bool isReservedMCPLaunchName(std::string_view name) {
  return name == "kavrino" || name == "kavrino_harness" || name == "codex_apps";
}

std::string normalizeUserMCPServerName(std::string_view name) {
  std::string in = base::toLowerAscii(base::trimSpace(name));
  std::string out;
  // Works on bytes, so both bytes of a two-byte letter count as separators. In "Ünïcode" the first
  // letter adds nothing because out is still empty, and the "ï" adds one "_", giving "n_code".
  for (char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  out = trimUnderscores(std::move(out));
  // The cut can fall right after a separator, hence the second trim: 31 kept characters followed
  // by "_" and more are cut to 32 bytes, then trimmed to 31.
  if (out.size() > kMaxUserMCPServerName) {
    out.resize(kMaxUserMCPServerName);
    out = trimUnderscores(std::move(out));
  }
  return out;
}

std::string stripPastedEnvName(std::string_view name, const std::string& value) {
  std::string key = base::toLowerAscii(base::trimSpace(name));
  // A blank name would make the prefix a bare "=" and eat the start of values that begin with one.
  if (key.empty()) return value;
  std::string prefix = key + "=";
  std::string rest = base::trimSpaceCopy(value);
  bool stripped = false;
  // For API_KEY, "api_key=API_KEY= sk-123 " becomes "API_KEY= sk-123" and then "sk-123". ASCII
  // lowering keeps the length, so the prefix size also fits the original text, and the loop ends
  // because every pass shortens rest.
  while (hasPrefix(base::toLowerAscii(rest), prefix)) {
    rest = base::trimSpaceCopy(std::string_view(rest).substr(prefix.size()));
    stripped = true;
  }
  // A value without the pasted prefix goes back untrimmed, since its outer spaces may be intended.
  return stripped ? rest : value;
}

StringMap cleanStringMap(const StringMap& m) {
  StringMap out;
  for (const auto& [rawKey, v] : m) {
    std::string k = base::trimSpaceCopy(rawKey);
    if (k.empty() || k.find_first_of("\r\n=") != std::string::npos) continue;
    // Raw keys that trim to the same key overwrite one another in map order: " A" sorts before
    // "A", so the value of "A" stays.
    out[k] = v;
  }
  return out;
}

// Builds the canonical copy field by field. The fields that do not belong to the chosen kind are
// cleared, so stale input from another kind is not stored or launched.
std::pair<userMCPServer, bool> userMCPServer::normalized() const {
  userMCPServer s = *this;
  s.Preset = base::toLowerAscii(base::trimSpace(Preset));
  s.Type = base::toLowerAscii(base::trimSpace(Type));
  s.Name = normalizeUserMCPServerName(Name);
  // The preset fixes the launch command itself, so a command, arguments or URL in the input are
  // discarded. ReadOnly is kept, and validity rests on the name and an absolute vault path.
  if (s.Preset == "obsidian") {
    s.Type = "stdio";
    s.VaultPath = base::trimSpaceCopy(VaultPath);
    s.Command.clear();
    s.Args.clear();
    s.Env.clear();
    s.URL.clear();
    s.Headers.clear();
    if (s.Name.empty()) s.Name = "obsidian";
    return {s, !isReservedMCPLaunchName(s.Name) && hasPrefix(s.VaultPath, "/")};
  }
  // Any other preset name is dropped and the server is judged as an ordinary one.
  s.Preset.clear();
  s.VaultPath.clear();
  s.ReadOnly = false;
  bool valid = true;
  if (s.Type.empty() || s.Type == "stdio") {
    s.Type = "stdio";
  } else if (s.Type == "http" || s.Type == "sse" || s.Type == "remote" || s.Type == "streamable-http" ||
             s.Type == "streamable_http") {
    s.Type = "http";
  } else {
    // An unknown type such as "websocket" is kept in the copy, and neither branch below clears its
    // fields.
    valid = false;
  }
  s.Command = base::trimSpaceCopy(Command);
  s.URL = base::trimSpaceCopy(URL);
  s.Env = cleanStringMap(Env);
  // Runs after cleanStringMap so that the prefix is built from the final key.
  for (auto& [k, v] : s.Env) v = stripPastedEnvName(k, v);
  s.Headers = cleanStringMap(Headers);
  if (s.Type == "stdio") {
    s.URL.clear();
    s.Headers.clear();
    if (s.Command.empty()) valid = false;
  } else if (s.Type == "http") {
    s.Command.clear();
    s.Args.clear();
    s.Env.clear();
    if (!hasPrefix(s.URL, "http://") && !hasPrefix(s.URL, "https://")) valid = false;
  }
  if (s.Name.empty() || isReservedMCPLaunchName(s.Name)) valid = false;
  return {s, valid};
}

base::Json userMCPServerToJson(const userMCPServer& s) {
  base::Json j = base::Json::object();
  j["name"] = s.Name;
  j["enabled"] = s.Enabled;
  // Members left out here read back as the struct's defaults, so userMCPServerFromJson restores
  // the same server.
  if (!s.Type.empty()) j["type"] = s.Type;
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.Args.empty()) j["args"] = s.Args;
  if (!s.Env.empty()) j["env"] = s.Env;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (!s.Headers.empty()) j["headers"] = s.Headers;
  if (!s.Preset.empty()) j["preset"] = s.Preset;
  if (!s.VaultPath.empty()) j["vault_path"] = s.VaultPath;
  if (s.ReadOnly) j["read_only"] = true;
  return j;
}

std::optional<userMCPServer> userMCPServerFromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  userMCPServer s;
  // The chain stops at the first member of the wrong type, and the half-filled struct is then
  // dropped as a whole.
  bool ok = readString(j, "name", s.Name) && readBool(j, "enabled", s.Enabled) && readString(j, "type", s.Type) &&
            readString(j, "command", s.Command) && readMap(j, "env", s.Env) && readString(j, "url", s.URL) &&
            readMap(j, "headers", s.Headers) && readString(j, "preset", s.Preset) &&
            readString(j, "vault_path", s.VaultPath) && readBool(j, "read_only", s.ReadOnly);
  if (!ok) return std::nullopt;
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& a : *it) {
      if (!a.is_string()) return std::nullopt;
      s.Args.push_back(a.get<std::string>());
    }
  }
  return s;
}

std::vector<userMCPServer> normalizeUserMCPServers(const std::vector<userMCPServer>& list) {
  std::vector<userMCPServer> out;
  std::set<std::string> seen;
  for (const auto& raw : list) {
    // The limit counts accepted servers, so invalid and repeated ones do not use up places.
    if (out.size() >= kMaxUserMCPServers) break;
    auto [s, valid] = raw.normalized();
    // The validity test must come first: an invalid server does not reach insert, so it cannot
    // claim a name that a later valid one uses.
    if (!valid || !seen.insert(s.Name).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<userMCPServer> userMCPServersFromJson(const std::vector<base::Json>& list) {
  std::vector<userMCPServer> out;
  for (const auto& j : list) {
    if (auto s = userMCPServerFromJson(j)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<base::Json> userMCPServersToJson(const std::vector<userMCPServer>& list) {
  std::vector<base::Json> out;
  for (const auto& s : list) out.push_back(userMCPServerToJson(s));
  return out;
}

std::vector<userMCPServer> readUserMCPServers() {
  // Normalises again on load, so entries put into the file by other means are held to the same
  // rules.
  return normalizeUserMCPServers(userMCPServersFromJson(agentenv::readDesktopLocalSettings().mcpServers));
}

base::Status setUserMCPServers(const std::vector<base::Json>& list) {
  std::vector<base::Json> stored = userMCPServersToJson(normalizeUserMCPServers(userMCPServersFromJson(list)));
  // The lock spans the read and the write; otherwise a change saved by another holder in between
  // would be overwritten with the older settings.
  std::lock_guard lock(agentenv::desktopLocalSettingsMu());
  agentenv::desktopLocalSettings settings = agentenv::readDesktopLocalSettings();
  settings.mcpServers = std::move(stored);
  return agentenv::writeDesktopLocalSettings(settings);
}

// Expects a normalised server, because the preset and type are compared exactly. The entry is
// empty only when the path of the running executable cannot be resolved for the preset.
std::pair<std::optional<base::Json>, bool> userMCPConfigEntryWrapped(const userMCPServer& s) {
  base::Json e = base::Json::object();
  if (s.Preset == "obsidian") {
    auto exe = platform::currentExecutablePath();
    if (!exe || exe->empty()) return {std::nullopt, false};
    std::string path = *exe;
    if (path.front() != '/') {
      if (hasPrefix(path, "./")) path = path.substr(2);
      auto abs = base::absPath(path);
      if (!abs) return {std::nullopt, false};
      path = *abs;
    }
    // The preset launches this same executable with "obsidian-mcp" as its first argument, so its
    // path is made absolute above and does not depend on the agent's working directory.
    std::vector<std::string> args = {"obsidian-mcp", s.VaultPath};
    if (s.ReadOnly) args.push_back("--read-only");
    e["type"] = "stdio";
    e["command"] = path;
    e["args"] = args;
    return {e, false};
  }
  if (s.Type == "http") {
    e["type"] = "http";
    e["url"] = s.URL;
    if (!s.Headers.empty()) e["headers"] = s.Headers;
    return {e, false};
  }
  // Commands run as configured here; only another system's batch files need a wrap.
  e["type"] = "stdio";
  e["command"] = s.Command;
  // Written even when empty, unlike env, so a stdio entry has an "args" array in every case.
  e["args"] = s.Args;
  if (!s.Env.empty()) e["env"] = s.Env;
  return {e, false};
}

agentenv::UserMCPEntries userMCPConfigEntries(const std::vector<userMCPServer>& list) {
  agentenv::UserMCPEntries out;
  for (const auto& s : list) {
    if (!s.Enabled) continue;
    auto [entry, wrapped] = userMCPConfigEntryWrapped(s);
    if (!entry) continue;
    if (wrapped) {
      // Records the full launch line, command first, which is the form unwrapOwnBatchWrap compares
      // against.
      std::vector<std::string> line = {(*entry)["command"].get<std::string>()};
      for (const auto& a : (*entry)["args"]) line.push_back(a.get<std::string>());
      out.wraps[s.Name] = std::move(line);
    }
    out.entries[s.Name] = std::move(*entry);
  }
  return out;
}

void setUserMCPConfigBatchWraps(const std::string& rawPath, const agentenv::LaunchWraps& wraps) {
  std::string path = base::trimSpaceCopy(rawPath);
  std::lock_guard lock(gBatchWrapsMu);
  if (!path.empty() && !wraps.empty()) {
    gBatchWraps[path] = wraps;
  } else {
    // Erasing an unknown or blank path does nothing, so this branch needs no check.
    gBatchWraps.erase(path);
  }
}

std::optional<agentenv::LaunchWraps> userMCPConfigBatchWraps(const std::string& rawPath) {
  std::lock_guard lock(gBatchWrapsMu);
  auto it = gBatchWraps.find(base::trimSpaceCopy(rawPath));
  if (it == gBatchWraps.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is released.
  return it->second;
}

void forgetUserMCPConfigBatchWraps(const std::string& rawPath) {
  std::lock_guard lock(gBatchWrapsMu);
  gBatchWraps.erase(base::trimSpaceCopy(rawPath));
}

std::pair<std::string, std::vector<std::string>> unwrapOwnBatchWrap(const agentenv::LaunchWraps& wraps,
                                                                   const std::string& server,
                                                                   const std::string& command,
                                                                   const std::vector<std::string>& args) {
  auto it = wraps.find(server);
  // At least two arguments are needed because args[1] becomes the command.
  if (it != wraps.end() && args.size() >= 2 && base::equalFoldAscii(args[0], "/c")) {
    std::vector<std::string> line = {command};
    line.insert(line.end(), args.begin(), args.end());
    // The whole line must equal the record. With {"cmd", "/c", "tool", "x"} recorded, "cmd" with
    // {"/c", "tool", "x"} gives back "tool" with {"x"}; a single differing argument leaves the
    // launch as it is.
    if (line == it->second) return {args[1], std::vector<std::string>(args.begin() + 2, args.end())};
  }
  return {command, args};
}

std::string userMCPEntriesFingerprint(const base::Json& entries) {
  // No entries and a value that is not an object share the empty fingerprint, so callers cannot
  // tell them apart by it.
  if (!entries.is_object() || entries.empty()) return "";
  return base::hexEncode(base::sha256(base::dumpJsonSorted(entries)));
}

std::optional<base::Json> mcpConfigUserServers(const std::string& rawPath) {
  auto text = base::readRegularFile(base::trimSpaceCopy(rawPath), 64 << 20);
  if (!text) return std::nullopt;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("mcpServers");
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  // Stays an empty object when the file holds just reserved names, which differs from the empty
  // optional returned for an unusable file.
  base::Json out = base::Json::object();
  for (const auto& [name, entry] : it->items()) {
    if (!isReservedMCPLaunchName(name)) out[name] = entry;
  }
  return out;
}

}  // namespace kavrino::extensions
