// Where everything of the one shared Blender lives: the Blender data folder below the user
// data folder, the names inside it, the confined flag that selects the state file and work
// folder, and the user folders (Documents/Kavrino/...) with their fallbacks.
//
// Every function reads the environment afresh and is safe on any task.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace kavrino::blender {

// KAVRINO_USERDATA (trimmed), else $XDG_CONFIG_HOME/kavrino or ~/.config/kavrino; empty
// when none is known.
std::string userDataDir();
// {user data}/blender; never created here.
std::string blenderDataDir();
std::string blenderRunDir();
std::string blenderRunStatePath();
std::string blenderLegacyStatePath();
std::string blenderTokenPath();
std::string blenderLockPath();
std::string blenderRecoverLockPath();
std::string blenderLogPath();
std::string blenderAdapterScriptPath();
std::string blenderLaunchedAdapterPath();
std::string blenderPreviousAdapterPath();
std::string blenderCheckpointRoot();
std::string blenderConfinedMarkerPath();
std::string blenderDocumentsBlockedPath();
// The pid and kernel start time of every Blender this system launched (0600, atomic).
std::string blenderLaunchRecordPath();

// True while the Blender in use runs confined. This build never confines Blender, so it is
// only ever cleared; the names that follow it still honour it.
extern std::atomic<bool> blenderConfined;
// Raised while a restart into a confined Blender runs; never raised in this build.
extern std::atomic<int> blenderConfinedRestarts;
// The run folder while confined, else the data folder.
std::string blenderWorkDir();
std::string blenderStatePath();
std::string blenderPycacheDir();
// Link-safe file handling: confined, a confined restart under way, or anything at the
// confined-Blender marker path (not followed).
bool blenderLinkSafe();

// True when the path can be examined (links followed) and is not a folder.
bool blenderFileExists(const std::string& path);

// {Documents}/Kavrino/{name} ({Documents}/Kavrino for an empty name); empty without a home.
std::string documentsKavrinoFolder(const std::string& name);
// The Documents folder of the pair when it can be written and Blender has not reported it
// blocked; else {data}/{fallback}, created 0755. Decided afresh at every call.
std::string kavrinoFolder(const std::string& name, const std::string& fallback);
// Whether this process can write the folder; creates it. Passing folders are cached.
bool writableDir(const std::string& path);
bool blenderDocumentsBlocked();

}  // namespace kavrino::blender
