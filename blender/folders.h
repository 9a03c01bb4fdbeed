// The in-Blender write check of the Documents folders after a fresh launch, and the marker
// `documents-blocked` it keeps: while it exists every process uses the fallback folders.
#pragma once

#include <string>
#include <vector>

#include "blender/client.h"

namespace kavrino::blender {

std::string blenderFolderCheckCode(const std::vector<std::string>& paths, const std::string& documentsFiles,
                                   const std::string& fallbackFiles);
// Runs the check in the Blender the client reaches and writes or removes the marker; any
// failure leaves the marker as it was.
void checkBlenderFolders(const BlenderClient& client);
// The problems of the first "KAVRINO_FOLDER_CHECK " line; nullopt when none or unreadable.
std::optional<std::vector<std::string>> folderCheckProblems(const std::string& output);

}  // namespace kavrino::blender
