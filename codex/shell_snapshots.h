// What a killed Codex app-server leaves in its home. The CLI snapshots the user's shell
// once per thread and process, as <CODEX_HOME>/shell_snapshots/<thread id>.<creation ns>.sh
// (written first as <thread id>.tmp-<creation ns>), and removes its snapshots when it ends
// on its own. An app-server that is killed (every teardown, stop and relaunch kills it)
// leaves them, and every later app-server reads the rollout of each thread that still has
// one while its first turns run: each killed engine made every later Codex start and turn
// slower.
//
// Threading: no state; any task may call these.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kavrino::codex {

// The Codex home of a child started with env ("NAME=value" entries, the first of a name
// counts): CODEX_HOME, else $HOME/.codex; empty when neither names an absolute path.
std::string codexHomeOfEnvironment(const std::vector<std::string>& env);

// Removes, from the home's shell_snapshots folder, the snapshots (finished or partly
// written) of threadIDs whose creation time in their name lies within [from, to]: what a
// process that lived then left. Other threads' files, other times, other names and
// anything but a regular file are left alone. Returns how many were removed.
size_t removeCodexShellSnapshots(const std::string& codexHome, const std::set<std::string>& threadIDs,
                                 std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to);

}  // namespace kavrino::codex
