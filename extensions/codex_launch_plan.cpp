/*
 * Works out which MCP servers one Codex launch runs and turns the user's own servers into "-c"
 * overrides plus environment variables. buildCodexMCPLaunchPlanFrom combines the user servers with
 * the names found in config.toml and settles aliases and the names to switch off. codexUserMCPPlan
 * then takes the renamed servers and their wraps and yields the overrides, and
 * codexUserMCPLaunchEnvForPlan repeats that step to get the matching environment.
 * codexMCPPlanStillCurrent compares a config digest first and a rebuilt plan's fingerprint second.
 * Unreadable configs and unusable servers are left out rather than failing the launch.
 */
#include "extensions/codex_launch_plan.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "extensions/codex_config_toml.h"
#include "extensions/toml_scanner.h"
#include "extensions/user_mcp_secrets.h"
#include "extensions/user_mcp_servers.h"
#include "platform/executable.h"
#include "platform/user_dirs.h"

namespace kavrino::extensions {

std::function<std::string()> codexUserMCPOwnExecutable = [] {
  auto exe = platform::currentExecutablePath();
  return exe ? *exe : std::string();
};

namespace {

// A decoded length of 0 marks bytes that are not UTF-8; stopping there also keeps the loop from
// standing still.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [n, cp] = base::decodeUTF8(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every string of a value (object keys included) is valid UTF-8.
bool allUTF8(const base::Json& v) {
  if (v.is_string()) return validUTF8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (const auto& [k, m] : v.items())
      if (!validUTF8(k) || !allUTF8(m)) return false;
  }
  if (v.is_array())
    for (const auto& m : v)
      if (!allUTF8(m)) return false;
  return true;
}

// Accepted names go unquoted into dotted override keys, so "X-Api-Key" passes while "A.B", which
// would split into two keys, does not.
bool validVariableName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// "${NAME}" to NAME.
std::string bareRef(const std::string& ref) { return ref.size() > 3 ? ref.substr(2, ref.size() - 3) : ref; }

void pair(std::vector<std::string>& out, std::string value) {
  out.push_back("-c");
  out.push_back(std::move(value));
}

// String members of an object with valid names, sorted by name.
std::vector<std::pair<std::string, std::string>> stringMembers(const base::Json& server, const char* member) {
  // Members of another type or with an unfit name are dropped without a log line. Sorting keeps
  // the order of the overrides stable.
  std::vector<std::pair<std::string, std::string>> out;
  auto it = server.find(member);
  if (it == server.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items())
    if (v.is_string() && validVariableName(k)) out.emplace_back(k, v.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> codexMCPLaunchPlan::userServerNames() const {
  std::vector<std::string> names;
  for (auto it = userServers.begin(); it != userServers.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  return names;
}

std::string codexMCPLaunchPlan::fingerprint() const {
  // Each name gets a prefix for its list and a closing NUL, so the lists "ab" and "a", "b" hash
  // differently, as does a name that moves from one list to another. Just names count: a changed
  // command under the same server name leaves the fingerprint as it was.
  std::string data = productName();
  data += '\0';
  for (const auto& n : userServerNames()) data += "u:" + n + '\0';
  for (const auto& n : disabled) data += "d:" + n + '\0';
  for (const auto& n : inlineDisabled) data += "i:" + n + '\0';
  return base::hexEncode(base::sha256(data));
}

std::string tomlQuotedKey(std::string_view key) { return base::backslashEscape(key, {.quoted = true}); }

std::vector<std::string> codexMCPLaunchPlan::inlineDisableOverrides() const {
  if (inlineDisabled.empty()) return {};
  // The names go into the value as quoted keys, because a "." or "=" in the override's own key
  // would be read as syntax. For a.b and c=d the result is
  // mcp_servers={"a.b"={enabled=false},"c=d"={enabled=false}}.
  std::string table = "mcp_servers={";
  // Appended, not "," + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
  for (size_t i = 0; i < inlineDisabled.size(); ++i) {
    if (i) table += ',';
    table += tomlQuotedKey(inlineDisabled[i]);
    table += "={enabled=false}";
  }
  return {"-c", table + "}"};
}

std::string codexHomeConfigPath() {
  std::string home = base::env::trimmed("CODEX_HOME");
  if (home.empty()) home = base::joinPath(platform::homeDir(), ".codex");
  return base::joinPath(home, "config.toml");
}

// Collects names from three ways of defining a server: a header such as [mcp_servers.github.env],
// a dotted key such as github.command under [mcp_servers], and an inline mcp_servers table. In the
// first two, github is the second path part. The set sorts the names and removes repeats, as one
// server can have several tables. A text that cannot be scanned yields no names.
std::vector<std::string> codexUserConfigMCPServerNames(std::string_view text) {
  auto entries = scanTOMLEntries(text);
  if (!entries) {
    KLOG("[CODEX][MCP] could not fully parse the Codex config; user MCP servers not disabled");
    return {};
  }
  std::set<std::string> names;
  for (const auto& e : *entries) {
    if (e.kind == tomlEntryKind::header) {
      auto parts = splitTOMLPath(e.table);
      if (parts.size() >= 2 && parts[0] == "mcp_servers") names.insert(parts[1]);
    } else if (e.kind == tomlEntryKind::keyValue) {
      std::string full = fullTOMLPath(e);
      if (full == "mcp_servers") {
        auto table = parseTOMLInlineTable(e.value, true);
        if (!table) {
          KLOG("[CODEX][MCP] could not read the inline mcp_servers table in the Codex config; its servers are not "
               "disabled");
          continue;
        }
        for (const auto& item : table->items) names.insert(item.path[0]);
        continue;
      }
      auto parts = splitTOMLPath(full);
      if (parts.size() >= 2 && parts[0] == "mcp_servers") names.insert(parts[1]);
    }
  }
  return {names.begin(), names.end()};
}

bool codexConfigHasUserOwnedKavrino(std::string_view text) {
  auto entries = scanTOMLEntries(text);
  // When the text cannot be scanned, the mere word counts as a user's entry, which makes the plan
  // run Kavrino's server under an alias.
  if (!entries) return text.find("kavrino") != std::string_view::npos;
  bool exists = false;
  for (const auto& e : *entries) {
    if (e.kind == tomlEntryKind::header && isKavrinoTOMLPath(e.table)) exists = true;
    if (e.kind != tomlEntryKind::keyValue) continue;
    std::string full = fullTOMLPath(e);
    if (full == kavrinoTOMLPath()) return true;
    if (full == "mcp_servers") {
      auto table = parseTOMLInlineTable(e.value, true);
      if (!table) return e.value.find("kavrino") != std::string::npos;
      for (const auto& item : table->items)
        if (item.path[0] == "kavrino") return true;
      continue;
    }
    if (isKavrinoTOMLPath(full)) {
      // A key that reaches into the entry from outside its table, such as kavrino.command under
      // [mcp_servers], marks it as the user's.
      if (!isKavrinoTOMLPath(e.table)) return true;
      exists = true;
    }
  }
  // An entry in table form is the user's unless its contents show it as managed; no entry at all
  // gives false.
  return exists && !isCodexKavrinoEntryManaged(*entries);
}

codexConfigServers readCodexConfigMCPServers() {
  std::string path = codexHomeConfigPath();
  // The limit is 16 MiB. A missing file is normal and stays silent, other failures are logged, and
  // both give an empty result, so nothing is switched off.
  auto text = base::readRegularFile(path, 16 << 20);
  if (!text) {
    if (text.error().sysErrno() != ENOENT)
      KLOG("[CODEX][MCP] could not read Codex config {} ({}); user MCP servers not disabled", base::goQuote(path),
           text.error().text());
    return {};
  }
  auto names = codexUserConfigMCPServerNames(*text);
  return {std::set<std::string>(names.begin(), names.end()), codexConfigHasUserOwnedKavrino(*text)};
}

codexConfigServers buildCodexMCPLaunchPlanWithoutUserConfig() { return {}; }

// Makes an alias of at most 32 bytes. The suffix takes 9 + 4 = 13, so a name of 19 bytes fits
// whole (19 + 13 = 32) and a longer one is cut to 19, less any underscores at the cut. The digest
// covers the full name, so long names with the same start usually still differ. The same name and
// n give the same alias again, which keeps fingerprints comparable.
std::string codexMCPLaunchAlias(std::string_view name, int n) {
  std::string digest = base::hexEncode(base::sha256(std::string(name) + '\0' + std::to_string(n)));
  std::string suffix = "_kavrino_" + digest.substr(0, 4);
  std::string head(name);
  if (head.size() + suffix.size() > 32) {
    head.resize(19);
    while (!head.empty() && head.back() == '_') head.pop_back();
  }
  return head + suffix;
}

codexMCPLaunchPlan buildCodexMCPLaunchPlanFrom(const std::string& mcpConfigPath, const codexConfigSource& source,
                                               bool creditsMode) {
  codexMCPLaunchPlan plan;
  plan.creditsMode = creditsMode;
  if (!base::trimSpace(mcpConfigPath).empty()) {
    if (auto servers = mcpConfigUserServers(mcpConfigPath); servers && !servers->empty()) plan.userServers = *servers;
    plan.userWraps = userMCPConfigBatchWraps(mcpConfigPath);
  }
  codexConfigServers config = source();
  // Holds what an alias must not collide with: the config's names, all user server names,
  // including those not yet processed, and three fixed names.
  std::set<std::string> taken = config.names;
  for (auto it = plan.userServers.begin(); it != plan.userServers.end(); ++it) taken.insert(it.key());
  for (const char* r : {"kavrino", "kavrino_harness", "codex_apps"}) taken.insert(r);

  auto freshAlias = [&](const std::string& name) {
    for (int n = 0;; ++n) {
      std::string alias = codexMCPLaunchAlias(name, n);
      // insert both tests and reserves the alias; on a clash the next n gives a new digest.
      if (taken.insert(alias).second) return alias;
    }
  };
  if (config.userOwnedKavrino) {
    plan.launchName = freshAlias("kavrino");
    agentenv::addKavrinoMCPLaunchAlias(plan.launchName);
    KLOG("[CODEX][MCP] the Codex config has its own {} MCP entry; Kavrino's server runs as {} and that entry is "
         "disabled for Kavrino chats",
         base::goQuote("kavrino"), base::goQuote(plan.launchName));
  }
  std::set<std::string> launchNames;
  if (!plan.userServers.empty()) {
    base::Json servers = base::Json::object();
    std::optional<agentenv::LaunchWraps> wraps;
    if (plan.userWraps) wraps = agentenv::LaunchWraps();
    std::set<std::string> renamed;
    for (const auto& name : plan.userServerNames()) {
      std::string launch = name;
      // If the config has its own github, Kavrino's copy becomes github_kavrino_ plus four hex
      // digits. The config's github is then not in launchNames and is switched off below.
      if (config.names.count(name)) {
        launch = freshAlias(name);
        KLOG("[CODEX][MCP] MCP server {} is also in the Codex config; Kavrino's copy runs as {} so none of that "
             "config's settings carry over",
             base::goQuote(name), base::goQuote(launch));
      }
      servers[launch] = plan.userServers[name];
      launchNames.insert(launch);
      if (plan.userWraps)
        if (auto w = plan.userWraps->find(name); w != plan.userWraps->end()) {
          (*wraps)[launch] = w->second;
          renamed.insert(name);
        }
    }
    // Wraps without a matching user server keep their names, and emplace does not overwrite one
    // already stored under a launch name.
    if (plan.userWraps)
      for (const auto& [name, wrap] : *plan.userWraps)
        if (!renamed.count(name)) wraps->emplace(name, wrap);
    plan.userServers = std::move(servers);
    plan.userWraps = std::move(wraps);
  }
  std::vector<std::string> controlNames;
  for (const auto& name : config.names) {
    // The config's kavrino entry goes off just when it is the user's; otherwise it shares its name
    // with Kavrino's server and must stay on. kavrino_harness stays on in credits mode. The names
    // come from a sorted set, so the lists, and with them the fingerprint, do not depend on the
    // order in the file.
    bool off;
    if (name == "kavrino") off = config.userOwnedKavrino;
    else if (launchNames.count(name)) off = false;
    else if (name == "kavrino_harness" && creditsMode) off = false;
    else off = true;
    if (!off) continue;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and pass
    // for control characters.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
      controlNames.push_back(name);
    else if (name.find_first_of(".=") != std::string::npos) plan.inlineDisabled.push_back(name);
    else plan.disabled.push_back(name);
  }
  for (const auto& name : controlNames)
    KLOG("[CODEX][MCP] user MCP server {} in Codex config can't be disabled by -c (control character in the name); "
         "left as is",
         base::goQuote(name));
  if (!plan.disabled.empty() || !plan.inlineDisabled.empty()) {
    std::vector<std::string> all = plan.disabled;
    all.insert(all.end(), plan.inlineDisabled.begin(), plan.inlineDisabled.end());
    std::string joined;
    for (size_t i = 0; i < all.size(); ++i) joined += (i ? ", " : "") + all[i];
    KLOG("[CODEX][MCP] disabled {} user Codex MCP server(s) for Kavrino chats: {}", all.size(), joined);
  }
  return plan;
}

session::codexConfigStat statCodexHomeConfig() {
  session::codexConfigStat st;
  auto data = base::readRegularFile(codexHomeConfigPath(), 16 << 20);
  // Any failure to read, not just a missing file, reports exists = false with the initial digest.
  if (!data) return st;
  st.exists = true;
  std::string d = base::sha256(*data);
  std::copy(d.begin(), d.end(), st.digest.begin());
  return st;
}

codexPlanFreshness codexMCPPlanStillCurrent(const std::string& mcpConfigPath, const std::string& recordedFingerprint,
                                            bool creditsMode, const session::codexConfigStat& recordedStat) {
  codexPlanFreshness out;
  out.stat = statCodexHomeConfig();
  if (out.stat.exists == recordedStat.exists && out.stat.digest == recordedStat.digest) {
    out.current = true;
    return out;
  }
  // The config changed, but perhaps not its servers: an edit to model alone leaves the fingerprint
  // equal. Rebuilding also repeats the side effects of a build, its log lines and the alias
  // registration.
  out.current =
      buildCodexMCPLaunchPlanFrom(mcpConfigPath, readCodexConfigMCPServers, creditsMode).fingerprint() ==
      recordedFingerprint;
  return out;
}

std::string codexJSONForm(const base::Json& value) {
  std::string s = value.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == 0x7F) out += "\\u007f";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Walks the servers in name order. A nonblank url makes an HTTP server and command is then
// ignored; otherwise command is required. All servers share the app-server's one environment, so
// forwarded remembers the value each plain variable name already has, while blanks lists each name
// once for the shell policy. A header or variable that cannot be resolved is dropped by itself,
// and the server still starts.
codexUserMCPPlanResult codexUserMCPPlan(const base::Json& servers, const std::optional<agentenv::LaunchWraps>& wraps) {
  codexUserMCPPlanResult out;
  if (!servers.is_object()) return out;
  std::vector<std::string> blanks;
  std::set<std::string> blanked;
  std::map<std::string, std::string> forwarded;
  auto blank = [&](const std::string& name) {
    if (blanked.insert(name).second) blanks.push_back(name);
  };
  std::vector<std::string> names;
  for (auto it = servers.begin(); it != servers.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  auto& o = out.overrides;
  for (const auto& name : names) {
    const base::Json& s = servers[name];
    // The name is written unquoted into the override keys, so an entry whose name is not already
    // in normalized form is skipped.
    if (!s.is_object() || name != normalizeUserMCPServerName(name)) continue;
    if (!allUTF8(s)) {
      KLOG("[CODEX][MCP] MCP server {} has text that is not valid UTF-8; left out of the launch", base::goQuote(name));
      continue;
    }
    std::string Q = "mcp_servers." + name + ".";
    std::string url = s.contains("url") && s["url"].is_string() ? s["url"].get<std::string>() : "";
    // Resolves a value: the secret behind a reference this process holds, else the text.
    auto resolve = [&](const char* kind, const std::string& var, const std::string& text) -> std::optional<std::string> {
      auto [value, found] = resolveUserMCPSecret(text);
      if (!found) {
        KLOG("[CODEX][MCP] {} {} of MCP server {} refers to a secret this helper no longer holds; skipped", kind, var,
             base::goQuote(name));
        return std::nullopt;
      }
      return value;
    };
    auto secretRef = [&](const char* field, const std::string& var, const std::string& value) -> std::optional<std::string> {
      auto ref = userMCPSecretRef(name, field, var, value);
      if (!ref) {
        KLOG("[CODEX][MCP] {} of MCP server {} left out: {}", var, base::goQuote(name), ref.error().text());
        return std::nullopt;
      }
      return bareRef(*ref);
    };
    if (!base::trimSpace(url).empty()) {
      pair(o, Q + "url=" + codexJSONForm(url));
      for (const auto& [header, text] : stringMembers(s, "headers")) {
        auto value = resolve("header", header, text);
        if (!value) continue;
        auto R = secretRef("headers", header, *value);
        if (!R) continue;
        blank(*R);
        // For a header Authorization, env_http_headers.Authorization gets the variable's name, and
        // the value is stored here under that same name.
        out.secretEnv[*R] = *value;
        pair(o, Q + "env_http_headers." + header + "=" + codexJSONForm(*R));
      }
    } else {
      std::string command = s.contains("command") && s["command"].is_string() ? s["command"].get<std::string>() : "";
      // No override has been added for this server yet, so skipping it here leaves no half-defined
      // entry.
      if (base::trimSpace(command).empty()) continue;
      std::vector<std::string> args;
      if (auto a = s.find("args"); a != s.end() && a->is_array())
        for (const auto& v : *a)
          if (v.is_string()) args.push_back(v.get<std::string>());
      std::vector<std::pair<std::string, std::string>> vars;
      for (const auto& [var, text] : stringMembers(s, "env"))
        if (auto value = resolve("env", var, text)) vars.emplace_back(var, *value);
      // One unfit variable sends all of the server's variables through the shim. With TOKEN=1 on
      // server a and TOKEN=2 on server b, a comes first and forwards TOKEN itself; b conflicts, so
      // its value travels under a reference name. Equal values can share the plain name.
      bool shim = std::any_of(vars.begin(), vars.end(), [&](const auto& v) {
        auto f = forwarded.find(v.first);
        return codexUserMCPEnvNameLiteral(v.first) || (f != forwarded.end() && f->second != v.second);
      });
      std::vector<std::string> envVars;
      if (shim) {
        std::string own = codexUserMCPOwnExecutable();
        if (own.empty()) {
          KLOG("[CODEX][MCP] MCP server {} needs the env shim but the helper path is unknown; it starts without its env",
               base::goQuote(name));
        } else {
          // The command line becomes mcp-env-exec TOKEN=REF -- cmd args, run by the helper itself;
          // it carries the reference's name and not the value.
          std::vector<std::string> shimArgs = {"mcp-env-exec"};
          for (const auto& [var, value] : vars) {
            auto R = secretRef("shim", var, value);
            if (!R) continue;
            blank(*R);
            out.secretEnv[*R] = value;
            shimArgs.push_back(var + "=" + *R);
            envVars.push_back(*R);
          }
          shimArgs.push_back("--");
          // The server is looked up by launch name, which is why buildCodexMCPLaunchPlanFrom
          // renames the wraps along with the servers. This must come before command is
          // overwritten, since it still reads the server's own command.
          auto [cmd, cmdArgs] = unwrapOwnBatchWrap(wraps.value_or(agentenv::LaunchWraps()), name, command, args);
          shimArgs.push_back(cmd);
          shimArgs.insert(shimArgs.end(), cmdArgs.begin(), cmdArgs.end());
          command = own;
          args = std::move(shimArgs);
        }
      } else {
        for (const auto& [var, value] : vars) {
          forwarded[var] = value;
          blank(var);
          out.secretEnv[var] = value;
          envVars.push_back(var);
        }
      }
      pair(o, Q + "command=" + codexJSONForm(command));
      pair(o, Q + "args=" + codexJSONForm(args));
      if (!envVars.empty()) pair(o, Q + "env_vars=" + codexJSONForm(envVars));
    }
    pair(o, Q + "enabled=true");
    pair(o, Q + "required=false");
    pair(o, Q + "default_tools_approval_mode=\"auto\"");
    pair(o, Q + "startup_timeout_sec=30");
    pair(o, Q + "tool_timeout_sec=300");
  }
  for (const auto& n : blanks) pair(o, "shell_environment_policy.set." + n + "=\"\"");
  if (!out.secretEnv.empty()) {
    pair(o, "features.shell_snapshot=false");
    pair(o, "features.shell_snapshot_v2=false");
  }
  return out;
}

std::vector<std::string> codexUserMCPLaunchEnvForPlan(const codexMCPLaunchPlan& plan) {
  if (plan.userServers.empty()) return {};
  std::vector<std::string> env;
  // Plans again from the same inputs and keeps the other half. The overrides must come from the
  // same plan, or they would name variables that are not set.
  for (const auto& [name, value] : codexUserMCPPlan(plan.userServers, plan.userWraps).secretEnv)
    env.push_back(name + "=" + value);
  return env;
}

}  // namespace kavrino::extensions
