// Copies of prompt images and reference sheets for a confined Blender's scratch area.
#pragma once

#include <string>

namespace kavrino::blender {

// Copies a regular file under the Blender files folder into the confined Blender's
// scratch copy of that folder. This build never confines Blender, so there is no scratch
// copy to seed and the call does nothing.
void seedPromptImageIntoScratch(const std::string& path);

}  // namespace kavrino::blender
