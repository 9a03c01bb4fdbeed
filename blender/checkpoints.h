// Per-turn scene checkpoints: before a chat's turn first uses Blender, a copy of the open
// scene is saved as that turn's checkpoint; a rewind reopens the checkpoint that holds the
// scene at the start of the rewound turn and deletes those of the undone turns.
//
// The server records the turn that starts (noteBlenderTurn) and restores; each agent
// session's mcp process saves. The current-turn file carries the turn between them. Every
// file operation goes through the link-refusing Blender file layer: a confined Blender may
// write the checkpoint root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "blender/client.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::blender {

// {checkpoint root}/{session with every character but [A-Za-z0-9_-] replaced by "_"}.
std::string blenderCheckpointDir(const std::string& sessionID);
std::string blenderCheckpointPath(const std::string& sessionID, int64_t turn);

void noteBlenderTurn(const std::string& sessionID, int64_t turn);
// The recorded turn, else the proxy's current message index.
int64_t blenderTurnIndex(mcp::MCPProxy& proxy);
// Saves the current turn's checkpoint when it has none yet; failures are only logged.
void checkpointBlenderTurn(mcp::MCPProxy& proxy, const BlenderClient& client);
// Reopens the lowest checkpoint at or after turn in the running Blender (nothing is
// launched) and deletes every checkpoint from turn on, whatever the outcome.
base::Status restoreBlenderCheckpoint(const std::string& sessionID, int64_t turn);

std::vector<int64_t> blenderCheckpointIndexes(const std::string& sessionID);
void removeBlenderCheckpoint(const std::string& sessionID, int64_t turn);
// Keeps the 20 highest turns; removes any chat's folder untouched for 7 days.
void pruneBlenderCheckpoints(const std::string& sessionID);
// Removes every chat's folder untouched for 7 days (a live chat's prompts keep its own
// fresh); returns how many went. Links are removed as links, never followed.
int sweepStaleBlenderCheckpoints();
// Removes the chat's whole folder (checkpoints, side files, its turn record), for a
// deleted chat; links are removed as links, never followed.
void removeBlenderChatCheckpoints(const std::string& sessionID);
std::string blenderCheckpointSaveCode(const std::string& path);

}  // namespace kavrino::blender
