/*
 * Works out where Obsidian keeps its registry and its program on each system, then reads what is
 * there. findObsidianVaults drives it: it takes the platform's folders, tests the program paths,
 * and parses each registry file that can be read, merging the vaults without repeats. The
 * candidate builders take the system and home folder as arguments, so one machine can ask for
 * another system's paths; the Windows list also reads environment variables. Nothing here reports
 * an error: unreadable files and malformed records are passed over.
 */
#include "internal/vaultmcp/discovery.h"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/vaultmcp/text.h"
#include "platform/user_dirs.h"

namespace kavrino::vaultmcp {
namespace {

constexpr size_t kRegistryCap = 16 * 1024 * 1024;

// Accepts any kind of entry, because the macOS candidate is a bundle folder and the others are
// files. stat follows links, so a dangling link counts as missing.
bool pathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool isFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False for an empty string as well as for "\\", since neither holds another character. It keeps
// an unset variable from producing a candidate with no real base folder.
bool moreThanBackslashes(std::string_view v) { return v.find_first_not_of('\\') != std::string_view::npos; }

std::string joinAll(std::string_view first, std::initializer_list<std::string_view> rest) {
  std::string out(first);
  for (auto r : rest) out = base::joinPath(out, r);
  return out;
}

}  // namespace

base::Json obsidianVaultJSON(const obsidianVault& v) {
  base::Json j = base::Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["path"] = v.Path;
  if (v.Open) j["open"] = true;
  j["exists"] = v.Exists;
  if (v.TS != 0) j["ts"] = v.TS;
  return j;
}

// Order matters: findObsidianVaults keeps the first record of a path, so the registry under
// configDir wins over the two sandboxed Linux locations.
std::vector<std::string> obsidianConfigCandidates(std::string_view configDir, std::string_view home,
                                                  std::string_view system) {
  std::vector<std::string> out;
  if (!configDir.empty()) out.push_back(joinAll(configDir, {"obsidian", "obsidian.json"}));
  if (system == "linux" && !home.empty()) {
    out.push_back(joinAll(home, {".var", "app", "md.obsidian.Obsidian", "config", "obsidian", "obsidian.json"}));
    out.push_back(joinAll(home, {"snap", "obsidian", "current", ".config", "obsidian", "obsidian.json"}));
  }
  return out;
}

// A broken document gives an empty list, and a bad record is skipped without losing its
// neighbours. A missing or mistyped "open" or "ts" keeps its default, false or 0.
std::vector<obsidianVault> parseObsidianVaults(std::string_view registry) {
  std::vector<obsidianVault> out;
  auto doc = base::parseJson(registry);
  if (!doc || !doc->is_object()) return out;
  auto vaults = doc->find("vaults");
  if (vaults == doc->end() || !vaults->is_object()) return out;
  for (auto it = vaults->begin(); it != vaults->end(); ++it) {
    const auto& rec = it.value();
    if (!rec.is_object()) continue;
    auto path = rec.find("path");
    if (path == rec.end() || !path->is_string()) continue;
    obsidianVault v;
    v.Path = base::trimSpaceCopy(path->get<std::string>());
    if (v.Path.empty()) continue;
    v.ID = it.key();
    v.Name = base::baseName(v.Path);
    if (auto open = rec.find("open"); open != rec.end() && open->is_boolean()) v.Open = open->get<bool>();
    if (auto ts = rec.find("ts"); ts != rec.end() && ts->is_number_integer()) v.TS = ts->get<int64_t>();
    // Looked up on disk at each parse; a vault whose folder is gone stays in the list with Exists
    // false.
    v.Exists = isFolder(v.Path);
    out.push_back(std::move(v));
  }
  // Paths compare by byte, so "/v/B" comes before "/v/a" when the open state and timestamp are
  // equal.
  std::stable_sort(out.begin(), out.end(), [](const obsidianVault& a, const obsidianVault& b) {
    if (a.Open != b.Open) return a.Open;
    if (a.TS != b.TS) return a.TS > b.TS;
    return a.Path < b.Path;
  });
  return out;
}

// Any system other than "darwin" and "windows" gets the Linux paths.
std::vector<std::string> obsidianAppCandidates(std::string_view system, std::string_view home) {
  std::vector<std::string> out;
  if (system == "darwin") {
    out.push_back("/Applications/Obsidian.app");
    if (!home.empty()) out.push_back(joinAll(home, {"Applications", "Obsidian.app"}));
    return out;
  }
  if (system == "windows") {
    std::vector<std::string> bases;
    std::string local = base::env::get("LOCALAPPDATA");
    // Tested before "Programs" is joined on; afterwards the path would hold other characters and
    // pass the check in the loop below even with the variable unset.
    if (moreThanBackslashes(local)) bases.push_back(base::joinPath(local, "Programs"));
    bases.push_back(base::env::get("ProgramFiles"));
    bases.push_back(base::env::get("ProgramFiles(x86)"));
    for (const auto& b : bases) {
      if (moreThanBackslashes(b)) out.push_back(joinAll(b, {"Obsidian", "Obsidian.exe"}));
    }
    return out;
  }
  out = {"/usr/bin/obsidian", "/opt/Obsidian/obsidian", "/var/lib/flatpak/exports/bin/md.obsidian.Obsidian"};
  if (!home.empty()) out.push_back(joinAll(home, {".local", "share", "flatpak", "exports", "bin", "md.obsidian.Obsidian"}));
  out.push_back("/snap/bin/obsidian");
  return out;
}

bool obsidianAppInstalled(std::string_view system, std::string_view home) {
  for (const auto& c : obsidianAppCandidates(system, home)) {
    if (pathExists(c)) return true;
  }
  return false;
}

foundVaults findObsidianVaults() {
  std::string configDir = platform::userConfigDir();
  std::string home = platform::homeDir();
  std::string system = platform::osName();
  foundVaults out;
  out.installed = obsidianAppInstalled(system, home);
  std::vector<std::string> seen;
  for (const auto& candidate : obsidianConfigCandidates(configDir, home, system)) {
    auto data = base::readFile(candidate, kRegistryCap);
    if (!data) continue;
    // A readable registry is enough to count the application as installed, even if no program path
    // was found or the text does not parse.
    out.installed = true;
    for (auto& v : parseObsidianVaults(*data)) {
      // Spellings of one folder meet in this key: "/Notes/Work/" and "/notes/work" both become
      // "/notes/work". The first one met is kept, which within a file is the one
      // parseObsidianVaults sorted first.
      std::string key = lowerText(base::cleanPath(v.Path));
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      out.vaults.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace kavrino::vaultmcp
