/*
 * Finds the two image folders and decides whether a path lies in one: isInsideAny resolves both
 * sides with realPath, then isPathInside compares the text.
 */
#include "blender/render_roots.h"

#include "base/path.h"
#include "blender/paths.h"

namespace kavrino::blender {

std::string rendersFolder() { return kavrinoFolder("Renders", "renders"); }

std::string blenderFilesFolder() { return kavrinoFolder("Blender", "files"); }

std::vector<std::string> uploadRoots() { return {rendersFolder(), blenderFilesFolder()}; }

std::string realPath(const std::string& path) {
  std::string clean = base::cleanPath(path);
  if (auto resolved = base::evalSymlinks(clean)) return *resolved;
  // A path that can't be resolved is retried from its parent, and the missing names are joined
  // back on; the root, being its own parent, ends the recursion.
  std::string parent = base::dirName(clean);
  if (parent == clean) return clean;
  return base::joinPath(realPath(parent), base::baseName(clean));
}

bool isPathInside(const std::string& path, const std::string& root) {
  std::string p = base::cleanPath(path);
  std::string r = base::cleanPath(root);
  bool absP = !p.empty() && p[0] == '/';
  bool absR = !r.empty() && r[0] == '/';
  if (absP != absR || p == r) return false;
  if (r == "/") return true;
  if (r == ".") return p != ".." && !p.starts_with("../");
  // The slash test keeps "/a/bc" out of "/a/b".
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

bool isInsideAny(const std::string& path, const std::vector<std::string>& roots) {
  std::string resolved = realPath(path);
  for (const auto& root : roots) {
    if (root.empty()) continue;
    if (isPathInside(resolved, realPath(root))) return true;
  }
  return false;
}

}  // namespace kavrino::blender
