/*
 * Builds log text for a Codex launch with secrets masked, and reads the MCP servers' own log files
 * to tell how far they got. Masking runs in layers: joinRedactedCodexArgs calls
 * redactCodexArgsForLog, which hands each "-c" value to redactCodexOverrideForLog, which passes
 * the product server's argument list to redactMCPArgsForLog. codexMCPLaunchSummary uses that last
 * layer too, and returns the log path in the form the health functions take. Health is judged by
 * searching a log for fixed marker texts, so it depends on the exact wording the servers write.
 */
#include "runtimes/codex_launch_log.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/toml_string.h"
#include "agentenv/mcp_config_file.h"
#include "internal/harness/mcp_server.h"
#include "internal/mcpwire/api_key.h"
#include "runtimes/codex_launch_args.h"

namespace kavrino::runtimes {
namespace {

// The quoted form of the launch texts; text that TOML cannot carry falls back to Go's.
std::string q(const std::string& s) { return base::tomlQuote(s).value_or(base::goQuote(s)); }

// Searches from the end, so the last argument ending in ".log" wins. Only the comparison is
// lower-cased: "/t/a.LOG" matches and keeps its case.
std::string productLogPath(const std::vector<std::string>& args) {
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    std::string t = base::trimSpaceCopy(*it);
    if (base::endsWith(base::toLowerAscii(t), ".log")) return t;
  }
  return "";
}

}  // namespace

bool isKavrinoMCPLaunchName(const std::string& name) { return agentenv::isKavrinoMCPLaunchName(name); }

std::string redactSecretForLog(const std::string& secret) {
  // Trimmed first, so padding does not count towards the length; a blank secret stays blank, which
  // shows in the log that none was set.
  std::string s = base::trimSpaceCopy(secret);
  if (s.empty()) return "";
  if (s.size() > 8) return s.substr(0, 8) + "...<redacted>";
  return "<redacted>";
}

std::string joinQuoted(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + q(list[i]);
  return out + "]";
}

// Works by position in a list that starts with "mcp", and on a copy, so the arguments used for the
// launch keep their values. Index 1 is masked only when it looks like an API key, since a list
// without a key has another argument there, such as "/w".
std::vector<std::string> redactMCPArgsForLog(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  if (out.size() >= 2 && out[0] == "mcp" && mcpwire::IsLikelyAPIKey(out[1])) out[1] = redactSecretForLog(out[1]);
  // The size test makes index 7 valid; a blank value is left alone, so the log still shows that it
  // was empty.
  if (out.size() >= 8 && out[0] == "mcp" && !base::trimSpace(out[7]).empty()) out[7] = "<redacted>";
  return out;
}

std::string redactCodexOverrideForLog(const std::string& v) {
  std::string name;
  if (base::startsWith(v, "mcp_servers.")) {
    // 12 is the length of "mcp_servers.": "mcp_servers.docs.env.TOKEN" leaves "docs.env.TOKEN" and
    // so the name "docs". Without a further dot the whole rest is the name.
    std::string rest = v.substr(12);
    name = rest.substr(0, rest.find('.'));
  }
  // Only the part before the first "=" is searched for ".env." below, so the same text inside a
  // value does not count.
  std::string key = v.substr(0, v.find('='));
  // For other servers a variable's name is no guide to whether it is secret, so each inline
  // environment or header value is masked. The dots on both sides matter: ".env_http_headers." and
  // ".env_vars" do not match.
  if (!name.empty() && !isKavrinoMCPLaunchName(name)) {
    if (key.find(".env.") != std::string::npos || key.find(".http_headers.") != std::string::npos)
      return key + "=<redacted>";
    return v;
  }
  // Here only names accepted by isSecretEnvName are masked, so a setting such as KAVRINO_USERDATA
  // stays readable.
  if (!name.empty()) {
    // The product server's secrets travel by env_vars; one that still came inline is
    // never printed.
    if (size_t e = key.find(".env."); e != std::string::npos && isSecretEnvName(key.substr(e + 5)))
      return key + "=<redacted>";
    std::string prefix = "mcp_servers." + name + ".args=";
    if (base::startsWith(v, prefix)) {
      auto list = base::parseJson(std::string_view(v).substr(prefix.size()));
      if (list && list->is_array()) {
        std::vector<std::string> args;
        for (const auto& e : *list) {
          if (!e.is_string()) return v;
          args.push_back(e.get<std::string>());
        }
        return prefix + codexJSONForm(redactMCPArgsForLog(args));
      }
    }
  }
  return v;
}

std::vector<std::string> redactCodexArgsForLog(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  // The bound leaves a final "-c" without a value as it is. The extra step after a value keeps
  // that value from being read as a flag itself.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != "-c") continue;
    out[i + 1] = redactCodexOverrideForLog(out[i + 1]);
    ++i;
  }
  return out;
}

std::string joinRedactedCodexArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : redactCodexArgsForLog(args)) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Each early return names the stage that failed (reading, parsing, finding the server) and leaves
// the log path blank; a blank config path leaves both texts blank.
CodexMCPLaunchSummary codexMCPLaunchSummary(const std::string& rawPath) {
  std::string path = base::trimSpaceCopy(rawPath);
  if (path.empty()) return {};
  auto data = base::readFile(path, 16 << 20);
  if (!data) return {"", "read_error=" + q(data.error().text())};
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return {"", "parse_error=" + q(doc ? "not a JSON object" : doc.error().text())};
  // Points into doc, so doc has to stay alive and unchanged while the entry is used.
  const base::Json* entry = nullptr;
  if (auto s = doc->find("mcpServers"); s != doc->end() && s->is_object())
    if (auto k = s->find("kavrino"); k != s->end() && k->is_object()) entry = &*k;
  if (!entry) return {"", "server=missing"};
  std::string command;
  if (auto c = entry->find("command"); c != entry->end() && c->is_string()) command = c->get<std::string>();
  std::vector<std::string> args;
  if (auto a = entry->find("args"); a != entry->end() && a->is_array())
    for (const auto& v : *a)
      if (v.is_string()) args.push_back(v.get<std::string>());
  // Taken from the raw list; masking applies only to the copy that goes into the summary.
  std::string log = productLogPath(args);
  return {log, "command=" + q(command) + " args=" + joinQuoted(redactMCPArgsForLog(args)) + " log=" + q(log)};
}

std::string logCodexMCPHealth(const std::string& logPath) {
  std::string line;
  if (base::trimSpace(logPath).empty()) {
    line = "[CODEX][MCP] health status=no_log_path";
  } else if (auto data = base::readFile(logPath, 64 << 20); !data) {
    line = "[CODEX][MCP] health log=" + q(logPath) + " status=unreadable err=" + q(data.error().text());
  } else if (std::string content = base::trimSpaceCopy(*data); content.empty()) {
    line = "[CODEX][MCP] health log=" + q(logPath) + " status=empty";
  } else {
    // The order is the priority, from furthest progress down: the first marker found anywhere in
    // the log wins, whatever its position. A log with "tools/list degraded" followed by
    // "tools/list filtered_count=3" is therefore "tools_list_ok", and one with no marker stays
    // "launched".
    static const std::pair<const char*, const char*> kRules[] = {
        {"tools/list filtered_count=", "tools_list_ok"}, {"tools/list degraded", "tools_list_degraded"},
        {"initialize degraded", "initialize_degraded"},  {"tools/list requested", "tools_list_requested"},
        {"initialize requested", "initialized"},          {"startup ", "started_only"},
    };
    std::string status = "launched";
    for (auto [marker, name] : kRules) {
      if (content.find(marker) != std::string::npos) {
        status = name;
        break;
      }
    }
    // The content was trimmed, so a final newline adds no empty line: "a\nb\nc\nd\ne\n" gives five
    // lines, from is 1 and the tail is "b | c | d | e".
    auto lines = base::split(content, '\n');
    size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
    std::string tail;
    for (size_t i = from; i < lines.size(); ++i) tail += (i > from ? " | " : "") + std::string(lines[i]);
    line = "[CODEX][MCP] health log=" + q(logPath) + " status=" + status + " tail=" + q(tail);
  }
  KLOG_STDOUT("{}", line);
  return line;
}

bool codexProxySuccessfullyServedTools(const std::string& logPath) {
  if (base::trimSpace(logPath).empty()) return false;
  auto data = base::readFile(logPath, 64 << 20);
  // Only the count line proves a served list; a log that merely shows the request, or cannot be
  // read, gives false.
  return data && data->find("tools/list filtered_count=") != std::string::npos;
}

// The product server, under its name or an alias, is judged by its own log. The harness has a
// separate log, whose path is derived from the product's, and a different marker. Any other name
// gives false, even when the log passed in shows a served list.
bool codexMCPServerSuccessfullyServedTools(const std::string& serverName, const std::string& logPath) {
  std::string name = base::trimSpaceCopy(serverName);
  if (isKavrinoMCPLaunchName(name)) return codexProxySuccessfullyServedTools(logPath);
  if (name != "kavrino_harness") return false;
  std::string harnessLog = harness::LogPathFromKavrinoLogPath(logPath);
  if (harnessLog.empty()) return false;
  auto data = base::readFile(harnessLog, 64 << 20);
  return data && data->find("tools/list served_count=") != std::string::npos;
}

}  // namespace kavrino::runtimes
