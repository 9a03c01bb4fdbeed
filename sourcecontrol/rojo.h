// The folder's Rojo project (a "*.project.json" whose "tree" maps folders to instances),
// read once per folder and cached for the life of the process, and the script class of
// a project file derived from it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/json.h"

namespace kavrino::sourcecontrol {

struct RojoProject {
  std::string Name;
  // $path (backslashes as "/", cleaned lexically) → instance path ("ServerScriptService/Main").
  std::map<std::string, std::string> PathMappings;
  std::string ProjectDir;
  std::string ProjectFile;
};

// Cached or freshly read; nullptr when there is none (not cached, so read again next time).
std::shared_ptr<const RojoProject> GetRojoProject(const std::string& folder);
std::shared_ptr<RojoProject> parseRojoProject(const std::string& absFolder);
void walkRojoTree(const base::Json& node, const std::string& instancePath, std::map<std::string, std::string>& mappings);
// "Script", "LocalScript", "ModuleScript", or "file" when no project or mapping covers it.
std::string GetScriptTypeFromRojo(const std::string& projectFolder, const std::string& filePath);
std::string getScriptTypeFromContainer(const std::string& instancePath, const std::string& fileName);

}  // namespace kavrino::sourcecontrol
