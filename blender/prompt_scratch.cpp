/*
 * Defines a seeding call that ignores its path and returns.
 */
#include "blender/prompt_scratch.h"

namespace kavrino::blender {

void seedPromptImageIntoScratch(const std::string&) {}

}  // namespace kavrino::blender
