/*
 * Installs the extension by writing its files directly into the Claude data folder.
 * upsertClaudeMCPBExtension builds the manifest in memory, then writes the manifest, the icon, the
 * enabled flag and the registry record, and removes the plain server entry last. The manifest text
 * is made once and used both for the file and for the registry's hash, so the two agree. Each step
 * tells whether it changed its file; the first failure ends the run and leaves the earlier steps'
 * files in place.
 */
#include "extensions/claude_extension.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "extensions/host_files.h"
#include "extensions/mcp_autoconfig.h"

namespace kavrino::extensions {
namespace {

// The folder and settings file names further down spell this ID out again, so a change here has to
// be made there too.
constexpr const char* kExtensionID = "local.kavrino";

// An empty result means that no base address is set, and callers then leave the field out.
// Trailing slashes are stripped so that adding "/privacy" gives a single slash.
std::string webURL(std::string_view path) {
  std::string base = base::trimSpaceCopy(mcpAutoConfigHooks().primaryWebBaseURL());
  if (base.empty()) return "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

std::string utcNowRFC3339() {
  // Read through the replaceable clock, so a test can fix the time that ends up in the registry.
  auto now = std::chrono::system_clock::to_time_t(base::clock().wallNow());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Optional members are left out rather than written empty: no site means no homepage or support,
// no arguments means no "args".
base::Json buildClaudeKavrinoMCPBManifest(const std::string& command, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env, const std::string& iconRef) {
  std::string site = webURL("");
  base::Json m = base::Json::object();
  m["manifest_version"] = "0.3";
  m["name"] = "kavrino";
  m["display_name"] = "Kavrino";
  m["version"] = "1.0.0";
  m["description"] = "Kavrino Roblox Studio tools.";
  // The JSON library turns a braced list of pairs that start with a string into an object, so this
  // is {"name": ...} and not a nested array.
  m["author"] = {{"name", "Kavrino"}};
  if (!site.empty()) {
    m["author"]["url"] = site;
    m["homepage"] = site;
    m["support"] = site;
  }
  if (!iconRef.empty()) {
    m["icon"] = iconRef;
    m["icons"] = base::Json::array({{{"src", iconRef}, {"size", "64x64"}}});
  }
  base::Json config = {{"command", command}};
  if (!args.empty()) config["args"] = args;
  if (!env.empty()) {
    config["env"] = base::Json::object();
    for (const auto& [k, v] : env) config["env"][k] = v;
  }
  // The entry point is just the file name, "helper" for "/opt/x/helper", while mcp_config keeps
  // the full command.
  m["server"] = {{"type", "binary"}, {"entry_point", base::baseName(command)}, {"mcp_config", config}};
  m["tools_generated"] = true;
  // An explicit array, because some compilers read a braced list with one value as the value
  // itself.
  if (std::string privacy = webURL("/privacy"); !privacy.empty()) m["privacy_policies"] = base::Json::array({privacy});
  m["compatibility"] = {{"platforms", {"darwin", "win32", "linux"}}};
  return m;
}

// The order is the priority, since readClaudeKavrinoIcon takes the first usable file: places near
// the command come before those under the working directory.
std::vector<std::string> claudeKavrinoIconCandidates(const std::string& command) {
  std::vector<std::string> raw;
  std::string dir = base::trimSpaceCopy(base::dirName(command));
  // A directory of "." does not say where the program lies, so such a command leaves just the
  // working directory to search.
  if (dir != ".") {
    for (const char* rel : {"kavrino_favicon.png", "assets/kavrino_favicon.png", "../assets/kavrino_favicon.png",
                            "../../assets/kavrino_favicon.png", "../../desktop/assets/kavrino_favicon.png"})
      raw.push_back(base::joinPath(dir, rel));
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) {
    raw.push_back(base::joinPath(cwd, "desktop/assets/kavrino_favicon.png"));
    raw.push_back(base::joinPath(cwd, "../desktop/assets/kavrino_favicon.png"));
  }
  std::vector<std::string> out;
  for (const auto& r : raw) {
    // Cleaning lets different routes to one file compare equal: "/p/a/b/../../desktop/assets" and
    // "/p/desktop/assets" both become the latter.
    std::string p = base::trimSpaceCopy(base::cleanPath(r));
    if (p.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || samePathCaseInsensitive(o, p);
    if (!seen) out.push_back(p);
  }
  return out;
}

base::Result<std::optional<std::string>> readClaudeKavrinoIcon(const std::string& command) {
  for (const auto& p : claudeKavrinoIconCandidates(command)) {
    auto data = base::readRegularFile(p, 4 << 20);
    if (data) {
      // An empty file is passed over like a missing one, so a later candidate can still supply the
      // icon.
      if (!data->empty()) return std::optional<std::string>(std::move(*data));
      continue;
    }
    int e = data.error().sysErrno();
    // Nothing there, a directory in its place, or a file in the middle of the path: try the next
    // one. Other errors, such as denied access, end the installation instead of quietly choosing
    // another icon.
    if (e == ENOENT || e == EISDIR || e == ENOTDIR) continue;
    return base::fail(base::wrap(data.error(), "read Claude extension icon " + base::goQuote(p)));
  }
  return std::optional<std::string>();
}

base::Result<bool> upsertClaudeExtensionSettings(const std::string& path) {
  // Touches this one member and keeps the rest of the document; an extension that had been
  // switched off is switched on again.
  return editHostJSON(path, true, [](base::Json& doc) { doc["isEnabled"] = true; });
}

base::Result<bool> upsertClaudeExtensionInstallationMetadata(const std::string& path, const base::Json& manifest,
                                                             const std::string& manifestBytes,
                                                             const std::optional<std::string>& icon) {
  return editHostJSON(path, true, [&](base::Json& doc) {
    // A missing or misshapen "extensions" member is replaced, because the lookup and assignment
    // below need an object.
    if (!doc.contains("extensions") || !doc["extensions"].is_object()) doc["extensions"] = base::Json::object();
    base::Json& exts = doc["extensions"];
    std::string installedAt;
    if (auto prev = exts.find(kExtensionID); prev != exts.end() && prev->is_object())
      if (auto at = prev->find("installedAt"); at != prev->end() && at->is_string() &&
                                               !base::trimSpace(at->get<std::string>()).empty())
        installedAt = at->get<std::string>();
    // An earlier non-blank time is kept. A fresh time on each run would alter the file and make
    // the result report a change when nothing else differs.
    if (installedAt.empty()) installedAt = utcNowRFC3339();
    // Replaces the whole record. The hash covers the manifest bytes followed directly by the icon
    // bytes, or the manifest alone when there is no icon.
    exts[kExtensionID] = {{"id", kExtensionID},
                          {"version", manifest.value("version", "")},
                          {"hash", "sha256:" + base::hexEncode(base::sha256(manifestBytes + icon.value_or("")))},
                          {"installedAt", installedAt},
                          {"manifest", manifest},
                          {"signatureInfo", {{"status", "unsigned"}}},
                          {"source", "local.mcpb"}};
  });
}

base::Result<bool> upsertClaudeMCPBExtension(const std::string& rawData, const std::string& command,
                                             const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env) {
  std::string data = base::trimSpaceCopy(rawData);
  if (data.empty()) return base::fail("missing Claude user data directory");
  auto icon = readClaudeKavrinoIcon(command);
  if (!icon) return base::fail(icon.error());
  // The local name is used only if icon bytes were found and will be written below; otherwise the
  // manifest points to the web icon, or to none without a base address.
  base::Json manifest = buildClaudeKavrinoMCPBManifest(command, args, env,
                                                       *icon ? "icon.png" : webURL("/kavrino_favicon.png"));
  // The manifest file keeps the members in the order above, unlike the sorted registry.
  std::string manifestBytes = manifest.dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n";
  manifestBytes = base::replaceAll(base::replaceAll(base::replaceAll(manifestBytes, "<", "\\u003c"), ">", "\\u003e"),
                                   "&", "\\u0026");
  std::string folder = base::joinPath(data, "Claude Extensions/local.kavrino");
  bool changed = false;
  auto step = [&](base::Result<bool> r) -> base::Status {
    if (!r) return base::fail(r.error());
    changed = changed || *r;
    return {};
  };
  if (auto s = step(writeFileIfChanged(base::joinPath(folder, "manifest.json"), manifestBytes)); !s)
    return base::fail(s.error());
  if (*icon)
    if (auto s = step(writeFileIfChanged(base::joinPath(folder, "icon.png"), **icon)); !s) return base::fail(s.error());
  if (auto s = step(upsertClaudeExtensionSettings(base::joinPath(data, "Claude Extensions Settings/local.kavrino.json")));
      !s)
    return base::fail(s.error());
  // Comes after the files it describes, so a failed write above leaves no new record for them.
  if (auto s = step(upsertClaudeExtensionInstallationMetadata(base::joinPath(data, "extensions-installations.json"),
                                                              manifest, manifestBytes, *icon));
      !s)
    return base::fail(s.error());
  // Last on purpose of order: if an earlier step fails, the old server entry is still there.
  if (auto s = step(removeJSONMCPServer(base::joinPath(data, "claude_desktop_config.json"), "kavrino")); !s)
    return base::fail(s.error());
  return changed;
}

}  // namespace kavrino::extensions
