// Writing a Studio script's text into the local mirror, and moving other scripts of the
// chat off a file first: one file belongs to at most one script of a chat. Mirror files
// are written atomically without following links below the mirror base (a real folder of
// this user, 0700), so a kill mid-write leaves the old text.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::sourcecontrol {

// Writes content to root/studioPathToLocalPath(scriptPath, scriptType), then stores the
// mapping and its baseline record. Returns the file written.
base::Result<std::string> writeScriptToLocalFile(const std::string& sessionID, const std::string& root,
                                                 const std::string& scriptPath, const std::string& scriptType,
                                                 const std::string& content);
base::Status repointScriptMappingsSharingLocalFile(const std::string& sessionID, const std::string& scriptPath,
                                                   const std::string& root, const std::string& localPath);
// Candidate n (0 … 99) of a set-aside name next to path: <stem>.moved-<stamp>[-n]<ext>.
std::string localScriptSiblingCandidate(const std::string& path, const std::string& scriptType,
                                        const std::string& stamp, int n);
// A name next to path that does not exist now.
base::Result<std::string> uniqueLocalScriptSibling(const std::string& path, const std::string& scriptType);
// Renames from to to, or to a free sibling of to when to is taken; finding the name and
// renaming are one no-replace step. Returns where the file went.
base::Result<std::string> relocateLocalScriptFile(const std::string& from, const std::string& to,
                                                  const std::string& scriptType);

}  // namespace kavrino::sourcecontrol
