/*
 * Builds the temporary MCP configuration file an engine is given for a turn and keeps track of the
 * files made along the way. buildPromptMCPConfigHeld is the entry for a turn: it hands back a
 * running engine's file if that still fits, and otherwise calls BuildMCPConfig, which gathers the
 * server command, environment, key file and user servers into one JSON document. Steps that belong
 * elsewhere go through the replaceable table from mcpConfigHooks. Created paths collect in a list
 * under a mutex until CleanupMCPConfigs deletes them, and the release function returned with a
 * path gives up the turn's hold on it.
 */
#include "desktop/mcp_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "mcp/auto_playtest.h"
#include "mcp/launch_command.h"
#include "mcp/session_key.h"

namespace kavrino::desktop {
namespace {

std::mutex gTempFilesMu;
std::vector<std::string> gTempFiles;  // guarded by gTempFilesMu

// Without credits there is no billing turn. Chat "abc" at index 3 gives "abc:3", so the same
// message gives the same ID again. Without a chat, or with an index of 0 or less, the wall clock
// in nanoseconds takes its place.
std::string defaultBillingTurnID(claude::ClaudeSession& s, bool credits) {
  if (!credits) return "";
  std::string chat = base::trimSpaceCopy(s.sessionID);
  int64_t index = s.GetMessageIndex();
  if (!chat.empty() && index > 0) return chat + ":" + std::to_string(index);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().wallNow().time_since_epoch()).count();
  return "codex:" + std::to_string(ns);
}

// Removes the file and its ".env.sh" companion. The results of unlink are ignored, so a file that
// is already gone does no harm.
void defaultRemoveMCPConfigFile(const std::string& raw) {
  std::string path = base::trimSpaceCopy(raw);
  if (path.empty()) return;
  ::unlink(path.c_str());
  ::unlink((path + ".env.sh").c_str());
}

// The number only has to vary between attempts, because the exclusive open in createTempFile
// detects a name already in use. That is why clock ticks will do when random bytes are not
// available.
uint32_t randomNumber() {
  auto bytes = base::secureRandomBytes(4);
  if (!bytes) return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint32_t v = 0;
  std::memcpy(&v, bytes->data(), 4);
  return v;
}

// Creates prefix + random decimal + suffix in the temporary folder, exclusively, without
// following links, with mode 0600. Returns the open descriptor and the path.
std::pair<int, std::string> createTempFile(const std::string& prefix, const std::string& suffix) {
  std::string dir = base::tempDir();
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = base::joinPath(dir, prefix + std::to_string(randomNumber()) + suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // the mode stands whatever the umask
      return {fd, path};
    }
    // Only a name collision is worth another attempt; other errors, such as a missing folder,
    // would repeat with a new number.
    if (errno != EEXIST) return {-1, ""};
  }
  return {-1, ""};
}

// write may accept only part of the data, so the loop goes on with the rest. An interrupted call
// is repeated, and a result of zero counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One source-control entry with its fields in record order; optional ones only when set.
base::Json stateEntry(const base::Json& in) {
  base::Json e = base::Json::object();
  // A missing or non-string field reads as "", so the three text fields are present in the result
  // whatever the input holds.
  auto text = [&in](const char* key) {
    auto it = in.find(key);
    return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e["localPath"] = text("localPath");
  e["scriptType"] = text("scriptType");
  e["originalContent"] = text("originalContent");
  // Zero counts as not set. A fractional number loses its fraction: 1712.9 is written as 1712.
  if (auto it = in.find("updatedAt"); it != in.end() && it->is_number() && it->get<double>() != 0)
    e["updatedAt"] = it->get<int64_t>();
  if (auto it = in.find("adopted"); it != in.end() && it->is_boolean() && it->get<bool>()) e["adopted"] = true;
  // The place ID may be a number or a string and is copied in the form it came. Null, an empty
  // string and 0 count as not set.
  if (auto it = in.find("placeId"); it != in.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty()) &&
                                     !(it->is_number() && it->get<double>() == 0))
    e["placeId"] = *it;
  if (auto it = in.find("restored"); it != in.end() && it->is_boolean() && it->get<bool>()) e["restored"] = true;
  return e;
}

// Callers may pass fewer extras than BuildMCPConfig reads; the absent ones become "".
std::string extraAt(const std::vector<std::string>& extras, size_t i) { return i < extras.size() ? extras[i] : ""; }

// Copies of the returned function share one flag, so the hold is released once however many copies
// are called. An empty release becomes a function that does nothing, which callers can call
// without a check.
Release onceRelease(Release r) {
  if (!r) return [] {};
  auto flag = std::make_shared<std::once_flag>();
  return [flag, r = std::move(r)] { std::call_once(*flag, r); };
}

}  // namespace

// The table is built on first use and returned by reference, so assigning an entry changes it for
// later callers too.
MCPConfigHooks& mcpConfigHooks() {
  static MCPConfigHooks h = [] {
    MCPConfigHooks d;
    d.readUserMCPServers = [] { return std::vector<base::Json>(); };
    d.userMCPConfigFileEntries = [](const std::vector<base::Json>&) { return UserMCPEntries(); };
    d.setUserMCPConfigBatchWraps = [](const std::string&, const LaunchWraps&) {};
    d.userMCPConfigCurrent = [](const std::string&) { return true; };
    d.registerMCPConfigHeld = [](claude::ClaudeSession&, const std::string&) -> Release { return [] {}; };
    // The default reports that no hold was obtained, so until this entry is replaced
    // buildPromptMCPConfigHeld does not reuse a running engine's file.
    d.holdMCPConfig = [](const std::string&) { return std::pair<Release, bool>([] {}, false); };
    d.removeMCPConfigFile = defaultRemoveMCPConfigFile;
    d.codexKavrinoCreditsBillingTurnID = defaultBillingTurnID;
    d.prepareCodexTurnCarriers = [](claude::ClaudeSession&, bool, const std::string&, int64_t) {
      return CodexTurnCarriers();
    };
    // The token is the hex form of an HMAC-SHA256 over the trimmed key and turn ID. If either is
    // blank the token is empty.
    d.managedBillingAuthToken = [](const std::string& key, const std::string& turnID) -> std::string {
      std::string k = base::trimSpaceCopy(key), t = base::trimSpaceCopy(turnID);
      if (k.empty() || t.empty()) return "";
      return base::hexEncode(base::hmacSHA256(k, t));
    };
    return d;
  }();
  return h;
}

std::string sanitizedChatForFileName(const std::string& chatID) {
  std::string s = mcp::sanitizeSessionIDForPrefsPath(chatID);
  return s.empty() ? "session" : s;
}

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it exists but
// may not be signalled by this user. Values of 0 and below are refused first, because kill would
// take them as process groups.
std::function<bool(int pid)> mcpConfigOwnerAlive = [](int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
};

namespace {
std::mutex gLaunchAliasMu;
// std::less<> lets a string_view be looked up without building a string first.
std::set<std::string, std::less<>> gLaunchAliases;  // guarded by gLaunchAliasMu
}  // namespace

bool isKavrinoMCPLaunchName(std::string_view name) {
  std::string_view n = base::trimSpace(name);
  if (n == "kavrino") return true;
  std::lock_guard lock(gLaunchAliasMu);
  return gLaunchAliases.find(n) != gLaunchAliases.end();
}

void addKavrinoMCPLaunchAlias(std::string_view alias) {
  std::string_view a = base::trimSpace(alias);
  if (a.empty()) return;
  std::lock_guard lock(gLaunchAliasMu);
  gLaunchAliases.emplace(a);
}

// Duplicates are dropped because a chat's source-control state file has the same path each time it
// is written and would otherwise be listed again on every write.
void trackMCPTempFile(const std::string& path) {
  if (base::trimSpace(path).empty()) return;
  std::lock_guard lock(gTempFilesMu);
  for (const auto& p : gTempFiles)
    if (p == path) return;
  gTempFiles.push_back(path);
}

std::vector<std::string> trackedMCPTempFilesForTesting() {
  std::lock_guard lock(gTempFilesMu);
  return gTempFiles;
}

void CleanupMCPConfigs() {
  auto remove = mcpConfigHooks().removeMCPConfigFile;
  // The lock is held while the files are removed, so the removal hook must not call
  // trackMCPTempFile, which would wait for the same mutex.
  std::lock_guard lock(gTempFilesMu);
  for (const auto& p : gTempFiles) remove(p);
  gTempFiles.clear();
}

// stat follows links, so a link to a regular file is usable; a directory or a dangling link is
// not.
bool mcpConfigFileUsable(const std::string& raw) {
  std::string path = base::trimSpaceCopy(raw);
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Creates an empty file so that its name is taken before the server is told to use it. An empty
// result means there is no log file, and BuildMCPConfig carries on without one.
std::string reserveMCPLogFile(const std::string& chatID) {
  auto [fd, path] = createTempFile("kavrino-mcp-log-" + sanitizedChatForFileName(chatID) + "-", ".log");
  if (fd < 0) return "";
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return "";
  }
  trackMCPTempFile(path);
  return path;
}

// The name depends only on the chat, so a later call replaces the earlier file, atomically for a
// reader. Entries that are not objects are dropped; if none remain, no file is written and the
// path is "".
std::string writeSourceControlStateFile(const std::string& chatID, const base::Json& state) {
  if (chatID.empty() || !state.is_object() || state.empty()) return "";
  base::Json out = base::Json::object();
  for (const auto& [scriptPath, entry] : state.items()) {
    if (entry.is_object()) out[scriptPath] = stateEntry(entry);
  }
  if (out.empty()) return "";
  std::string path = base::joinPath(base::tempDir(), "kavrino-sourcecontrol-state-" + sanitizedChatForFileName(chatID) + ".json");
  if (!base::atomicWriteFile(path, base::dumpJsonSorted(out), {.mode = 0600})) return "";
  trackMCPTempFile(path);
  return path;
}

// The extras are positional: billing turn ID, token, turn state file. A missing state, log or key
// file does not stop the build, but a failure in the user's servers or in writing the
// configuration returns "".
std::string BuildMCPConfig(const std::string& apiKey, const std::string& projectDir, const std::string& chatID,
                           int64_t messageIndex, const base::Json& sourceControlState,
                           const std::vector<std::string>& extras) {
  auto& hooks = mcpConfigHooks();
  std::string statePath = writeSourceControlStateFile(chatID, sourceControlState);
  std::string logPath = reserveMCPLogFile(chatID);
  mcp::MCPServerCommand cmd = mcp::RunMCPServer(apiKey, projectDir, chatID, messageIndex, statePath, logPath,
                                                extraAt(extras, 0), extraAt(extras, 1), extraAt(extras, 2));

  base::Json env = base::Json::object();
  for (const auto& [k, v] : mcp::kavrinoMCPServerEnv()) env[k] = v;
  // Applied second, so on a shared name the command's value replaces the general one.
  for (const auto& [k, v] : cmd.env) env[k] = v;  // the billing authorisation, never an argument
  if (!base::trimSpace(apiKey).empty()) {
    std::string keyFile = mcp::writeKavrinoMCPSessionKey(chatID, apiKey);
    // The configuration carries the path of the key file and not the key. If that file could not
    // be written, the variable is left out.
    if (!keyFile.empty()) {
      trackMCPTempFile(keyFile);
      env["KAVRINO_MCP_KEY_FILE"] = keyFile;
    }
  }
  if (auto pref = mcp::readSessionAutoPlaytestFile(chatID); pref.read)
    env["KAVRINO_AUTO_PLAYTEST_FALLBACK"] = pref.autoPlaytest ? "true" : "false";

  base::Json servers = base::Json::object();
  base::Json own = base::Json::object();
  own["alwaysLoad"] = true;
  own["args"] = cmd.args;
  own["command"] = cmd.command;
  own["env"] = env;
  servers["kavrino"] = own;
  UserMCPEntries user = hooks.userMCPConfigFileEntries(hooks.readUserMCPServers());
  // The state, log and key files made so far stay behind here, but they are tracked and go with
  // CleanupMCPConfigs.
  if (user.failed) return "";
  if (user.entries.is_object()) {
    for (const auto& [name, entry] : user.entries.items()) {
      if (name == "kavrino" || name == "kavrino_harness" || name == "codex_apps") continue;  // reserved
      servers[name] = entry;
    }
  }
  base::Json doc = base::Json::object();
  doc["mcpServers"] = servers;
  std::string data = base::dumpJsonSorted(doc);

  // The process ID and chat are part of the name: process 42 and a chat that sanitizes to "abc"
  // give "kavrino-mcp-config-p42-abc-", then a random number and ".json".
  auto [fd, path] = createTempFile("kavrino-mcp-config-p" + std::to_string(::getpid()) + "-" +
                                       sanitizedChatForFileName(chatID) + "-",
                                   ".json");
  if (fd < 0) return "";
  bool ok = writeAll(fd, data);
  // close can report a write error that came late, so it counts too; an incomplete file is deleted
  // and not handed to an engine.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return "";
  }
  trackMCPTempFile(path);
  hooks.setUserMCPConfigBatchWraps(path, user.wraps);
  return path;
}

std::pair<std::string, Release> buildPromptMCPConfigHeld(claude::ClaudeSession& session,
                                                         const desktopwire::LatencyTracePtr& trace,
                                                         const desktopwire::InferenceRequest& req) {
  auto& hooks = mcpConfigHooks();
  Release none = [] {};
  bool codex = req.Provider == "codex";
  // An empty path here means no configuration applies, not that building failed. The caller tells
  // the two apart by checking provider and key itself.
  if ((!codex && req.Provider != "claude") || req.APIKey.empty()) return {"", none};

  bool credits = codex && desktopwire::creditsMode(req);
  std::string billingTurnID = credits ? hooks.codexKavrinoCreditsBillingTurnID(session, true) : "";
  std::string turnStateFile;
  if (codex) {
    // The carriers may bring a different billing turn ID, so they are prepared before the
    // comparison with the running engine and before the token is made.
    CodexTurnCarriers carriers = hooks.prepareCodexTurnCarriers(session, credits, billingTurnID, req.MessageIndex);
    turnStateFile = carriers.turnStateFile;
    billingTurnID = carriers.billingTurnID;
  }

  // A running engine keeps its configuration while the key, the billing turn and the
  // user's servers are unchanged; its hold keeps the file from being pruned.
  std::string running;
  if (codex) {
    if (session.IsCodexPersistentRunning() && session.GetCodexPersistentAPIKey() == req.APIKey &&
        session.GetCodexPersistentBillingTurnID() == billingTurnID)
      running = session.GetCodexPersistentMCPPath();
  } else if (session.IsPersistentRunning() && session.apiKey == req.APIKey) {
    running = session.GetPersistentMCPPath();
  }
  if (!base::trimSpace(running).empty()) {
    // The hold is taken before the file is checked; the other way round, the file could be pruned
    // between the check and its use.
    auto [release, held] = hooks.holdMCPConfig(running);
    if (held) {
      if (mcpConfigFileUsable(running) && hooks.userMCPConfigCurrent(running)) return {running, onceRelease(release)};
      // The file exists or is current no longer, so its hold is given up before a new file is
      // built.
      if (release) release();
    }
  }

  auto started = std::chrono::steady_clock::now();
  std::string token = billingTurnID.empty() ? "" : hooks.managedBillingAuthToken(req.APIKey, billingTurnID);
  std::string path = BuildMCPConfig(req.APIKey, req.ProjectDir, req.SessionID, req.MessageIndex,
                                    req.SourcecontrolState, {billingTurnID, token, turnStateFile});
  if (path.empty()) return {"", none};
  Release release = hooks.registerMCPConfigHeld(session, path);
  // Only a fresh build is timed; the reuse path above returns without setting a duration.
  if (trace) trace->SetBuildMCPConfigDuration(std::chrono::steady_clock::now() - started);
  return {path, onceRelease(std::move(release))};
}

}  // namespace kavrino::desktop
