// The one-shot Claude run: one prompt answered by a Claude Code process of its own. It
// starts the CLI with stream-json input and output, writes the prompt as one user
// message and closes the input, interprets the output line by line
// (claude/oneshot_interpreter.h) until it ends, and finishes with "done" or an error.
// The prompt runner uses it for a native rewind and as the fallback of the persistent
// process.
//
// Threading: runs on the caller's turn task; an input task and an error-stream task
// serve the process. The callback is called from the turn task and the error task.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::claude {

struct OneShotResult {
  std::optional<base::Error> error;
  // The conversation could not be resumed: the caller may retry with reconstruction.
  bool sessionResumeFailed = false;
};

OneShotResult runPromptInternal(session::ClaudeSession& s, const std::string& prompt,
                                const std::vector<desktopwire::PromptImage>& images, const std::string& mcpConfigPath,
                                bool contextReconstruction, const std::string& model, const std::string& effort,
                                const session::StreamCallback& callback);

}  // namespace kavrino::claude
