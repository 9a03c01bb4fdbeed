/*
 * Builds the JSON configuration from which an engine starts the kavrino MCP server and the user's
 * servers, and keeps account of the temporary files this leaves behind. A prompt enters at
 * buildPromptMCPConfigHeld, which either returns the running engine's file under a hold or has
 * BuildMCPConfig write new state, log, key and configuration files. Those files go on one locked
 * list with the session that owns them, so they can be removed with that session or at shutdown.
 * Holds, user entries and Codex turn data come through a table of hooks, whose defaults let a
 * configuration be built without them.
 */
#include "agentenv/mcp_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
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
#include "agentenv/session_manager.h"
#include "mcp/auto_playtest.h"
#include "mcp/launch_command.h"
#include "mcp/session_key.h"

namespace kavrino::agentenv {
namespace {

// A temporary file and the chat session it belongs to; no owner for files of the whole
// process, which only shutdown removes.
struct TempFile {
  std::string path;
  std::weak_ptr<session::ClaudeSession> owner;
  // Separates a file of the whole process from one whose session has since died; the owner pointer
  // locks to null in both cases.
  bool owned = false;
};

// Not recursive, and held while the remove hook runs, so a hook that called back into the tracking
// functions would deadlock.
std::mutex gTempFilesMu;
std::vector<TempFile> gTempFiles;  // guarded by gTempFilesMu

// Compares identity rather than the locked pointers, so it still tells two sessions apart after
// both have died. Two empty pointers count as equal, which is why callers check the owned flag
// first.
bool sameOwner(const std::weak_ptr<session::ClaudeSession>& a, const std::weak_ptr<session::ClaudeSession>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// List length at which the next append first sweeps out vanished files. If a sweep at 256 entries
// leaves 200, the next waits for 400; if it leaves 50, the mark stays at 256. The doubling keeps a
// list of files that still exist from being swept on every append.
size_t gCompactAt = 256;  // guarded by gTempFilesMu

// Other owners remove files too (a pruned configuration, a turn's log); a long-running
// server forgets those entries instead of keeping one per turn for ever.
void appendTempFileLocked(TempFile f) {
  if (gTempFiles.size() >= gCompactAt) {
    // Only ENOENT proves that a file is gone. After another error the entry stays, so a later
    // clean-up still tries to remove the file.
    std::erase_if(gTempFiles, [](const TempFile& t) { return ::access(t.path.c_str(), F_OK) != 0 && errno == ENOENT; });
    gCompactAt = std::max<size_t>(256, gTempFiles.size() * 2);
  }
  gTempFiles.push_back(std::move(f));
}

// The key file goes first: it holds the user's key, the rest only describes the chat.
bool isSessionKeyFile(const std::string& path) {
  return base::baseName(path).starts_with("kavrino-mcp-key-");
}

// Unlink results are ignored because either file may already be gone. The blank check also keeps
// an empty path from turning into an unlink of ".env.sh" in the working folder.
void defaultRemoveMCPConfigFile(const std::string& raw) {
  std::string path = base::trimSpaceCopy(raw);
  if (path.empty()) return;
  ::unlink(path.c_str());
  ::unlink((path + ".env.sh").c_str());
}

// The clock stands in when no random bytes are to be had. Repeated values are tolerable, as
// createTempFile refuses a name that exists and tries again.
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
    // Only a taken name is worth another try; an error such as a missing folder would just come
    // back for each new number.
    if (errno != EEXIST) return {-1, ""};
  }
  return {-1, ""};
}

// A write may accept fewer bytes than offered, so the rest is offered again until none is left. An
// interrupted call is repeated; another error, or a write that makes no progress, ends in false.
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
  // A missing or non-string field reads as an empty string, so the three text fields are present
  // in each entry.
  auto text = [&in](const char* key) {
    auto it = in.find(key);
    return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e["localPath"] = text("localPath");
  e["scriptType"] = text("scriptType");
  e["originalContent"] = text("originalContent");
  // Zero counts as unset. The value is stored as a whole number, so 12.7 becomes 12.
  if (auto it = in.find("updatedAt"); it != in.end() && it->is_number() && it->get<double>() != 0)
    e["updatedAt"] = it->get<int64_t>();
  if (auto it = in.find("adopted"); it != in.end() && it->is_boolean() && it->get<bool>()) e["adopted"] = true;
  // Null, an empty string and zero count as unset; another value is copied with the type it came
  // in, so "123" stays a string and 123 a number.
  if (auto it = in.find("placeId"); it != in.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty()) &&
                                     !(it->is_number() && it->get<double>() == 0))
    e["placeId"] = *it;
  if (auto it = in.find("restored"); it != in.end() && it->is_boolean() && it->get<bool>()) e["restored"] = true;
  return e;
}

// Lets a caller pass fewer extras than BuildMCPConfig reads; the missing ones count as empty.
std::string extraAt(const std::vector<std::string>& extras, size_t i) { return i < extras.size() ? extras[i] : ""; }

// Copies of the returned function share one flag, so the hold is given back once however many
// copies are called. An empty function is replaced by one that does nothing, since calling an
// empty std::function throws.
Release onceRelease(Release r) {
  if (!r) return [] {};
  auto flag = std::make_shared<std::once_flag>();
  return [flag, r = std::move(r)] { std::call_once(*flag, r); };
}

}  // namespace

// Chat "abc" at message index 3 gives "abc:3" on each call for that message. Without a chat or a
// positive index the wall clock supplies the number, so a later call for the same turn normally
// gives another identifier.
std::string codexKavrinoCreditsBillingTurnID(session::ClaudeSession& s, bool credits) {
  if (!credits) return "";
  std::string chat = base::trimSpaceCopy(s.sessionID);
  int64_t index = s.GetMessageIndex();
  if (!chat.empty() && index > 0) return chat + ":" + std::to_string(index);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().wallNow().time_since_epoch()).count();
  return "codex:" + std::to_string(ns);
}

// Both values are trimmed before hashing, so stray spaces around the key or the turn do not change
// the token.
std::string managedBillingAuthToken(const std::string& key, const std::string& turnID) {
  std::string k = base::trimSpaceCopy(key), t = base::trimSpaceCopy(turnID);
  if (k.empty() || t.empty()) return "";
  return base::hexEncode(base::hmacSHA256(k, t));
}

// The table is built on first use and returned by reference, so replacing a member affects later
// calls throughout the process.
MCPConfigHooks& mcpConfigHooks() {
  static MCPConfigHooks h = [] {
    MCPConfigHooks d;
    d.readUserMCPServers = [] { return std::vector<base::Json>(); };
    d.userMCPConfigFileEntries = [](const std::vector<base::Json>&) { return UserMCPEntries(); };
    d.setUserMCPConfigBatchWraps = [](const std::string&, const LaunchWraps&) {};
    d.userMCPConfigCurrent = [](const std::string&) { return true; };
    d.registerMCPConfigHeld = [](session::ClaudeSession&, const std::string&) -> Release { return [] {}; };
    // With the hold refused, buildPromptMCPConfigHeld does not reuse a running engine's file but
    // builds a new one for the prompt.
    d.holdMCPConfig = [](const std::string&) { return std::pair<Release, bool>([] {}, false); };
    d.removeMCPConfigFile = defaultRemoveMCPConfigFile;
    d.prepareCodexTurnCarriers = [](session::ClaudeSession&, bool, const std::string&, int64_t) {
      return CodexTurnCarriers();
    };
    return d;
  }();
  return h;
}

std::string sanitizedChatForFileName(const std::string& chatID) {
  std::string s = mcp::sanitizeSessionIDForPrefsPath(chatID);
  return s.empty() ? "session" : s;
}

std::function<bool(int pid)> mcpConfigOwnerAlive = [](int pid) {
  // kill reads zero and negative numbers as process groups, so they must not reach it.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
};

namespace {
std::mutex gLaunchAliasMu;
// std::less<> allows a lookup by string_view without making a string first. Aliases are only
// added, so a name once recorded counts for the life of the process.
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

void trackMCPTempFile(const std::string& path) {
  if (base::trimSpace(path).empty()) return;
  std::lock_guard lock(gTempFilesMu);
  for (const auto& f : gTempFiles)
    if (f.path == path) return;  // an owned file stays its chat's
  appendTempFileLocked({path, {}, false});
}

void trackSessionTempFile(session::ClaudeSession& owner, const std::string& path) {
  if (base::trimSpace(path).empty()) return;
  auto remove = mcpConfigHooks().removeMCPConfigFile;
  std::weak_ptr<session::ClaudeSession> who = owner.weak_from_this();
  if (who.expired()) {  // a session no shared pointer holds has no identity to follow
    trackMCPTempFile(path);
    return;
  }
  session::ClaudeSessionPtr current;  // released after the lock: it may be the last hold
  std::lock_guard lock(gTempFilesMu);
  auto it = std::find_if(gTempFiles.begin(), gTempFiles.end(), [&](const TempFile& f) { return f.path == path; });
  // Asked under the list's lock because removeSessionTempFiles runs after the session is retired.
  // A file is then either listed in time for that clean-up or dealt with here; a check made before
  // locking could let it slip between the two.
  if (owner.isRetired()) {
    // Written by a turn of a session whose files are already gone: the file goes too,
    // unless a newer session of the same chat has taken the path meanwhile.
    if (it != gTempFiles.end() && it->owned && !sameOwner(it->owner, who)) {
      current = it->owner.lock();
      if (current && !current->isRetired()) return;
    }
    // Reached when the path is unlisted, has no owner, belongs to this session, or belongs to one
    // that is dead or retired too, so no live session on the list loses a file.
    remove(path);
    if (it != gTempFiles.end()) gTempFiles.erase(it);
    return;
  }
  if (it == gTempFiles.end()) {
    appendTempFileLocked({path, std::move(who), true});
  } else {
    // Once the entry changes hands, the earlier session's clean-up no longer matches it and leaves
    // the file that the newer session is using.
    it->owner = std::move(who);
    it->owned = true;
  }
}

void trackChatTempFile(const std::string& chatID, const std::string& path) {
  if (auto s = sessionManager().Get(chatID)) {
    trackSessionTempFile(*s, path);
  } else {
    trackMCPTempFile(path);
  }
}

void trackChatTempFileOf(session::ClaudeSession* owner, const std::string& chatID, const std::string& path) {
  if (owner) {
    trackSessionTempFile(*owner, path);
  } else {
    trackChatTempFile(chatID, path);
  }
}

void removeSessionTempFiles(session::ClaudeSession& owner) {
  auto remove = mcpConfigHooks().removeMCPConfigFile;
  std::weak_ptr<session::ClaudeSession> who = owner.weak_from_this();
  // Without an identity no entry can be matched; files such a session registered were listed
  // without an owner and stay until CleanupMCPConfigs.
  if (who.expired()) return;
  std::lock_guard lock(gTempFilesMu);
  std::vector<std::string> paths;
  std::erase_if(gTempFiles, [&](const TempFile& f) {
    if (!f.owned || !sameOwner(f.owner, who)) return false;
    paths.push_back(f.path);
    return true;
  });
  // The partition keeps the order within both groups: state, log, key, configuration becomes key,
  // state, log, configuration.
  std::stable_partition(paths.begin(), paths.end(), isSessionKeyFile);
  for (const auto& p : paths) remove(p);
}

std::vector<std::string> trackedMCPTempFilesForTesting() {
  std::lock_guard lock(gTempFilesMu);
  std::vector<std::string> out;
  for (const auto& f : gTempFiles) out.push_back(f.path);
  return out;
}

// Pays no heed to owners, so files of sessions still running go as well.
void CleanupMCPConfigs() {
  auto remove = mcpConfigHooks().removeMCPConfigFile;
  std::lock_guard lock(gTempFilesMu);
  for (const auto& f : gTempFiles) remove(f.path);
  gTempFiles.clear();
}

// stat follows links, so a link whose target is gone counts as unusable.
bool mcpConfigFileUsable(const std::string& raw) {
  std::string path = base::trimSpaceCopy(raw);
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string reserveMCPLogFile(const std::string& chatID, session::ClaudeSession* owner) {
  auto [fd, path] = createTempFile("kavrino-mcp-log-" + sanitizedChatForFileName(chatID) + "-", ".log");
  if (fd < 0) return "";
  // The file is created only to claim its name. The path is what gets handed on, so the descriptor
  // is not kept.
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return "";
  }
  trackChatTempFileOf(owner, chatID, path);
  return path;
}

std::string writeSourceControlStateFile(const std::string& chatID, const base::Json& state,
                                        session::ClaudeSession* owner) {
  if (chatID.empty() || !state.is_object() || state.empty()) return "";
  base::Json out = base::Json::object();
  for (const auto& [scriptPath, entry] : state.items()) {
    if (entry.is_object()) out[scriptPath] = stateEntry(entry);
  }
  // Also catches a state that has members, none of which is an object.
  if (out.empty()) return "";
  // The name has no random part, so later turns of a chat replace the same file and its ownership
  // can pass from one session to the next.
  std::string path = base::joinPath(base::tempDir(), "kavrino-sourcecontrol-state-" + sanitizedChatForFileName(chatID) + ".json");
  if (!base::atomicWriteFile(path, base::dumpJsonSorted(out), {.mode = 0600})) return "";
  trackChatTempFileOf(owner, chatID, path);
  return path;
}

std::string BuildMCPConfig(const std::string& apiKey, const std::string& projectDir, const std::string& chatID,
                           int64_t messageIndex, const base::Json& sourceControlState,
                           const std::vector<std::string>& extras, session::ClaudeSession* owner) {
  auto& hooks = mcpConfigHooks();
  // An empty path from this call or the next does not stop the build; it is passed on to
  // RunMCPServer as it is.
  std::string statePath = writeSourceControlStateFile(chatID, sourceControlState, owner);
  std::string logPath = reserveMCPLogFile(chatID, owner);
  mcp::MCPServerCommand cmd = mcp::RunMCPServer(apiKey, projectDir, chatID, messageIndex, statePath, logPath,
                                                extraAt(extras, 0), extraAt(extras, 1), extraAt(extras, 2));

  base::Json env = base::Json::object();
  // Later assignments win: the command's own variables replace these where names clash, and the
  // key file and playtest values replace both.
  for (const auto& [k, v] : mcp::kavrinoMCPServerEnv()) env[k] = v;
  for (const auto& [k, v] : cmd.env) env[k] = v;  // the billing authorisation, never an argument
  if (!base::trimSpace(apiKey).empty()) {
    std::string keyFile = mcp::writeKavrinoMCPSessionKey(chatID, apiKey);
    // Without a path the variable is left out rather than set to an empty string.
    if (!keyFile.empty()) {
      trackChatTempFileOf(owner, chatID, keyFile);
      env["KAVRINO_MCP_KEY_FILE"] = keyFile;
    }
  }
  // When no preference could be read the variable stays out, so a missing preference is not
  // mistaken for "false".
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
  // The files written so far are already registered, so giving up here leaves them to the
  // session's clean-up or to shutdown.
  if (user.failed) return "";
  if (user.entries.is_object()) {
    for (const auto& [name, entry] : user.entries.items()) {
      // The user's entries are added after the product's own, so without this check a user server
      // named "kavrino" would replace it. The match is exact, including case.
      if (name == "kavrino" || name == "kavrino_harness" || name == "codex_apps") continue;  // reserved
      servers[name] = entry;
    }
  }
  base::Json doc = base::Json::object();
  doc["mcpServers"] = servers;
  std::string data = base::dumpJsonSorted(doc);

  // For process 4321 and chat "a/b" the name begins "kavrino-mcp-config-p4321-a_b-", followed by
  // the random number.
  auto [fd, path] = createTempFile("kavrino-mcp-config-p" + std::to_string(::getpid()) + "-" +
                                       sanitizedChatForFileName(chatID) + "-",
                                   ".json");
  if (fd < 0) return "";
  bool ok = writeAll(fd, data);
  // close can report a write error that was delayed until then. It counts as a failure so that no
  // engine is handed an incomplete file.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return "";
  }
  trackChatTempFileOf(owner, chatID, path);
  // The wraps are filed under the path, which is known only now, and before the path is returned,
  // so that no engine starts from it without them.
  hooks.setUserMCPConfigBatchWraps(path, user.wraps);
  return path;
}

std::pair<std::string, Release> buildPromptMCPConfigHeld(session::ClaudeSession& session,
                                                         const desktopwire::LatencyTracePtr& trace,
                                                         const desktopwire::InferenceRequest& req) {
  auto& hooks = mcpConfigHooks();
  Release none = [] {};
  bool codex = req.Provider == "codex";
  if ((!codex && req.Provider != "claude") || req.APIKey.empty()) return {"", none};

  bool credits = codex && desktopwire::creditsMode(req);
  std::string billingTurnID = credits ? codexKavrinoCreditsBillingTurnID(session, true) : "";
  std::string turnStateFile;
  if (codex) {
    // Called even if the running engine's file is then reused, because the hook prepares state for
    // this particular turn. It may also blank or change the billing identifier, so the comparison
    // and the token below must use the returned one.
    CodexTurnCarriers carriers = hooks.prepareCodexTurnCarriers(session, credits, billingTurnID, req.MessageIndex);
    turnStateFile = carriers.turnStateFile;
    billingTurnID = carriers.billingTurnID;
  }

  // A running engine keeps its configuration while the key, the billing turn and the
  // user's servers are unchanged; its hold keeps the file from being pruned.
  std::string running;
  if (codex) {
    // The identifier is part of what the engine was started with. An engine started for "abc:3"
    // therefore does not fit a turn billed as "abc:4" and gets a new configuration, while own-key
    // turns compare two empty identifiers.
    if (session.IsCodexPersistentRunning() && session.GetCodexPersistentAPIKey() == req.APIKey &&
        session.GetCodexPersistentBillingTurnID() == billingTurnID)
      running = session.GetCodexPersistentMCPPath();
  } else if (session.IsPersistentRunning() && session.apiKey == req.APIKey) {
    running = session.GetPersistentMCPPath();
  }
  if (!base::trimSpace(running).empty()) {
    // The hold is taken before the file is checked; in the other order the file could be pruned
    // between the check and the hold.
    auto [release, held] = hooks.holdMCPConfig(running);
    if (held) {
      if (mcpConfigFileUsable(running) && hooks.userMCPConfigCurrent(running)) return {running, onceRelease(release)};
      // The file is held but no longer fits. Without this release the hold would outlast the
      // prompt, which goes on with a new file.
      if (release) release();
    }
  }

  auto started = std::chrono::steady_clock::now();
  std::string token = billingTurnID.empty() ? "" : managedBillingAuthToken(req.APIKey, billingTurnID);
  // The order inside the braces matters: BuildMCPConfig reads the three extras by position.
  std::string path = BuildMCPConfig(req.APIKey, req.ProjectDir, req.SessionID, req.MessageIndex,
                                    req.SourcecontrolState, {billingTurnID, token, turnStateFile}, &session);
  if (path.empty()) return {"", none};
  Release release = hooks.registerMCPConfigHeld(session, path);
  // Only a successful build is timed; a reused configuration returns earlier and sets no duration.
  if (trace) trace->SetBuildMCPConfigDuration(std::chrono::steady_clock::now() - started);
  return {path, onceRelease(std::move(release))};
}

}  // namespace kavrino::agentenv
