// Copies of prompt images and reference sheets for a confined Blender's scratch area.
#pragma once

#include <string>

namespace kavrino::blender {

// Copies a regular file below the Blender files folder into the files mirror at once,
// while links must be treated with care (a confined Blender in use, a restart into one,
// or the confined marker); otherwise, or when the mirror already holds it, nothing.
// Failures are logged. Defined with the mirror seeding (broker_seed.cpp).
void seedPromptImageIntoScratch(const std::string& path);

}  // namespace kavrino::blender
