// The steps of kavrino_sourcecontrol_commitscript: before forwarding, the content comes
// from the script's mirror file and oldContent from its baseline (a script of another
// place is refused); after a successful commit the baseline moves to what was sent.
#pragma once

#include "mcp/tool_steps.h"

namespace kavrino::sourcecontrol {

mcp::ToolSteps commitScriptSteps();

}  // namespace kavrino::sourcecontrol
