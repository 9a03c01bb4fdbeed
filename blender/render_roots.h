// The two user-visible folders images may be taken from (the Renders folder and the Blender
// files folder) and the containment test that resolves symbolic links before comparing.
// Shared by the render and upload tools, the server's image routes and the media tools.
//
// Every function reads the environment afresh and is safe on any task.
#pragma once

#include <string>
#include <vector>

namespace kavrino::blender {

// Documents/Kavrino/Renders, else {Blender data}/renders (created when it is the answer).
std::string rendersFolder();
// Documents/Kavrino/Blender, else {Blender data}/files (created when it is the answer).
std::string blenderFilesFolder();
// [Renders folder, Blender files folder], in this order.
std::vector<std::string> uploadRoots();

// The cleaned path with every link resolved; a tail that does not exist yet is kept as
// written under its resolved existing prefix.
std::string realPath(const std::string& path);
// Lexical only: true when the cleaned path lies strictly below the cleaned root.
bool isPathInside(const std::string& path, const std::string& root);
// True when realPath(path) lies strictly inside realPath(root) for some root; a root itself
// does not count.
bool isInsideAny(const std::string& path, const std::vector<std::string>& roots);

}  // namespace kavrino::blender
