// Start-up of the media tools: the tool steps of the agent session's mcp process, and the
// hooks and route of the server process.
#pragma once

namespace kavrino::media {

// The chat-image, generated-image, reference-sheet and UI-art steps of the tool call
// dispatcher. Call after the Blender tools are installed: the Blender screenshot keeps its
// handler and gains the chat post.
void installMediaTools();

// The server's video attachment hooks: the prompt's attachment sanitiser and note and the
// chat store's attachment removal. (The video tools register their own availability with
// mcp when their handlers land: offered without handlers, every use would fail.)
void installVideoAttachmentHooks();

}  // namespace kavrino::media
