// The fixed sections of the agents' instructions and the built-in playtest runbook.
#pragma once

namespace kavrino::agentenv {

extern const char* const kBlenderSection;
extern const char* const kEditContextSection;
extern const char* const kStudioToolsSection;
extern const char* const kWritingToStudioSection;
extern const char* const kPlaytestRunnerSection;
extern const char* const kShowingImagesSection;
extern const char* const kPlanModeSection;
extern const char* const kFallbackRunbook;

}  // namespace kavrino::agentenv
