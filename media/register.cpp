/*
 * Attaches the media work to tool calls by tool name. Post-steps get the response and may add to
 * it or send its pictures to the chat, while pre-steps get the arguments before the call runs. The
 * lambdas adapt signatures, handing each function the parts of the call it takes. The server's
 * attachment functions are plain assignments into hook slots, so a later assignment to the same
 * slot replaces them.
 */
#include "media/register.h"

#include <cstdlib>

#include "desktop/session_ops.h"
#include "mcp/tool_steps.h"
#include "media/attachments_sweep.h"
#include "media/bounded_run.h"
#include "media/ffmpeg_manager.h"
#include "media/prompt_attachments.h"
#include "storage/tombstones.h"
#include "media/chat_images.h"
#include "media/generated_images.h"
#include "media/prompt_images.h"
#include "media/ui_art_reference.h"
#include "media/vfx_tool.h"
#include "media/video_tools.h"

namespace kavrino::media {
namespace {

// Runs after any post-step already set for the tool.
void addPostStep(const std::string& tool, mcp::ToolPostStep step) {
  // Starts from the tool's current steps, so its other steps are kept when they are set again.
  mcp::ToolSteps steps = mcp::toolStepsFor(tool);
  if (steps.post) {
    // Both steps get the same response object, so the later one sees what the earlier one added.
    steps.post = [first = std::move(steps.post), then = std::move(step)](mcp::MCPProxy& p, mcp::ToolCall& c,
                                                                         mcpwire::Response& r) {
      first(p, c, r);
      then(p, c, r);
    };
  } else {
    steps.post = std::move(step);
  }
  mcp::setToolStepsForTool(tool, std::move(steps));
}

}  // namespace

void installMediaTools() {
  // ffprobe and ffmpeg run in process groups of their own: they go when the session ends.
  std::atexit([] { stopRunningMediaChildren(); });
  addPostStep("kavrino_studio_screenshot", [](mcp::MCPProxy& p, mcp::ToolCall& c, mcpwire::Response& r) {
    sendScreenshotToChat(p, "studio", c.arguments, &r);
  });
  addPostStep("kavrino_blender_screenshot", [](mcp::MCPProxy& p, mcp::ToolCall& c, mcpwire::Response& r) {
    sendScreenshotToChat(p, "blender", c.arguments, &r);
  });
  addPostStep("kavrino_vfx_capture", [](mcp::MCPProxy& p, mcp::ToolCall& c, mcpwire::Response& r) {
    finishVFXCapture(p, c.arguments, &r);
  });
  addPostStep("kavrino_reference_sheet", [](mcp::MCPProxy& p, mcp::ToolCall& c, mcpwire::Response& r) {
    finishReferenceSheet(p, c.arguments, &r);
  });
  addPostStep("kavrino_generate_image",
              [](mcp::MCPProxy& p, mcp::ToolCall&, mcpwire::Response& r) { finishGeneratedImages(p, &r); });
  // Builds fresh steps without reading the current ones, unlike the calls above.
  mcp::setToolStepsForTool("kavrino_vfx_textures", mcp::ToolSteps{[](mcp::MCPProxy& p, mcp::ToolCall& c) {
                              return handleVFXTextures(p, c.id, c.name, c.arguments);
                            }});
  mcp::setVFXMarkedFilesReport(vfxMarkedFilesReport);
  for (const char* tool : {"kavrino_generate_ui_art", "kavrino_generate_icons"}) {
    mcp::ToolSteps steps = mcp::toolStepsFor(tool);
    // Replaces an earlier pre-step but keeps the tool's other steps. The returned text is the
    // refusal for the agent; an empty string means there is none.
    steps.pre = [](mcp::MCPProxy& p, mcp::ToolCall& c) -> std::string {
      if (auto s = prepareGenerateUIArtArguments(p, c.arguments); !s) return s.error().text();
      // Set on every success, because the timeout alone may already have been rewritten in place.
      c.argumentsChanged = true;
      return "";
    };
    mcp::setToolStepsForTool(tool, std::move(steps));
  }
  installVideoTools();
}

void installVideoAttachmentHooks() {
  desktop::mediaHooks().sanitizePromptAttachments = sanitizePromptAttachments;
  desktop::mediaHooks().promptWithAttachments = promptWithAttachments;
  storage::removeChatAttachmentsHook() = removeChatAttachments;
}

}  // namespace kavrino::media
