#include "claude/compaction.h"

namespace kavrino::claude {

base::Status runCompactWithModel(ClaudeSession&, const std::string&, const StreamCallback&) {
  return std::unexpected(base::Error("Claude compaction is not available yet in this build"));
}

}  // namespace kavrino::claude
