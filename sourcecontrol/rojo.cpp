/*
 * Finds a folder's Rojo project file, flattens its tree into a map from file system path to
 * instance path, and uses that map to tell the script class of a file. GetRojoProject is the
 * cached entry and parseRojoProject does the reading. Failures on the way give a null project,
 * which GetScriptTypeFromRojo turns into "file".
 */
#include "sourcecontrol/rojo.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace kavrino::sourcecontrol {
namespace {

std::shared_mutex gRojoMu;
// Keyed by absolute folder. The values are shared pointers to const, so a caller can go on reading
// a project after the lock is released.
std::map<std::string, std::shared_ptr<const RojoProject>> gRojoCache;  // guarded by gRojoMu

// The path relative to base, or empty when it cannot be formed.
std::string relativeTo(const std::string& base, const std::string& target) {
  std::error_code ec;
  // Purely lexical: the disk is not touched and links are not resolved. A target outside base
  // comes out with a leading "..".
  std::filesystem::path rel = std::filesystem::path(target).lexically_relative(base);
  if (rel.empty()) return "";
  return base::cleanPath(rel.generic_string());
}

}  // namespace

// Depth first, recording a node before its children.
// {"ServerScriptService":{"Main":{"$path":"src/server"}}} gives "src/server" →
// "ServerScriptService/Main". When two nodes name the same path, the one visited last wins.
void walkRojoTree(const base::Json& node, const std::string& instancePath, std::map<std::string, std::string>& mappings) {
  if (!node.is_object()) return;
  if (auto p = node.find("$path"); p != node.end() && p->is_string() && !p->get<std::string>().empty()) {
    // Cleaned so that "./src/server" and "src/server/" cover the same files as "src/server".
    std::string path = base::cleanPath(base::replaceAll(p->get<std::string>(), "\\", "/"));
    if (!instancePath.empty()) mappings[path] = instancePath;
  }
  for (const auto& [name, child] : node.items()) {
    if (base::startsWith(name, "$")) continue;
    // "DataModel" is the root of the game and adds no prefix, so a child below it gets the same
    // instance path as a child of the tree itself.
    std::string childPath = instancePath.empty() || instancePath == "DataModel" ? name : instancePath + "/" + name;
    walkRojoTree(child, childPath, mappings);
  }
}

std::shared_ptr<RojoProject> parseRojoProject(const std::string& absFolder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(absFolder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A listing that broke off part way is discarded, since the first name of a partial list might
  // not be the first in the folder.
  if (ec) return nullptr;
  // Directory order is unspecified. Sorting makes the choice among several project files the same
  // on every run.
  std::sort(names.begin(), names.end());
  auto file = std::find_if(names.begin(), names.end(), [](const std::string& n) { return base::endsWith(n, ".project.json"); });
  if (file == names.end()) return nullptr;
  std::string path = base::joinPath(absFolder, *file);
  auto text = base::readFile(path, 16 << 20);
  if (!text) return nullptr;
  auto json = base::parseJson(*text);
  if (!json || !json->is_object()) return nullptr;
  auto project = std::make_shared<RojoProject>();
  project->ProjectDir = absFolder;
  project->ProjectFile = path;
  if (auto n = json->find("name"); n != json->end() && n->is_string()) project->Name = n->get<std::string>();
  // A project without a tree is still returned and gets cached with an empty map, so its files are
  // classed as "file".
  if (auto tree = json->find("tree"); tree != json->end()) walkRojoTree(*tree, "", project->PathMappings);
  return project;
}

std::shared_ptr<const RojoProject> GetRojoProject(const std::string& folder) {
  if (folder.empty()) return nullptr;
  auto abs = base::absPath(folder);
  if (!abs) return nullptr;
  {
    std::shared_lock lock(gRojoMu);
    if (auto it = gRojoCache.find(*abs); it != gRojoCache.end()) return it->second;
  }
  // Read without holding the lock, so slow disk access does not block other folders. Two threads
  // may both parse the same folder; the later one replaces the cache entry and both pointers stay
  // valid.
  std::shared_ptr<const RojoProject> project = parseRojoProject(*abs);
  if (!project) return nullptr;
  std::unique_lock lock(gRojoMu);
  gRojoCache[*abs] = project;
  return project;
}

// The instance path is ignored and the class comes from the name's ending, whatever its case:
// "Main.Server.lua" is a Script, "Menu.lua" a ModuleScript.
std::string getScriptTypeFromContainer(const std::string&, const std::string& fileName) {
  std::string name = base::toLowerAscii(fileName);
  if (base::endsWith(name, ".server.lua") || base::endsWith(name, ".server.luau")) return "Script";
  if (base::endsWith(name, ".client.lua") || base::endsWith(name, ".client.luau")) return "LocalScript";
  return "ModuleScript";
}

std::string GetScriptTypeFromRojo(const std::string& projectFolder, const std::string& filePath) {
  auto project = GetRojoProject(projectFolder);
  if (!project) return "file";
  auto abs = base::absPath(filePath);
  if (!abs) return "file";
  std::string rel = base::replaceAll(relativeTo(project->ProjectDir, *abs), "\\", "/");
  if (rel.empty()) return "file";
  const std::string* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [fsPath, instance] : project->PathMappings) {
    // The added "/" keeps "src" from covering "srcx/a.lua". With "src" and "src/server" both
    // mapped, src/server/A.lua takes the second, 10 characters against 3.
    if ((rel == fsPath || base::startsWith(rel, fsPath + "/")) && (best == nullptr || fsPath.size() > bestLen)) {
      best = &instance;
      bestLen = fsPath.size();
    }
  }
  if (best == nullptr) return "file";
  return getScriptTypeFromContainer(*best, base::baseName(*abs));
}

}  // namespace kavrino::sourcecontrol
