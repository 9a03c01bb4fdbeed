// Where agent transcripts live on this machine: the candidate Codex home folders and the
// "sessions" folder inside each, in a fixed order. The environment is read afresh on
// every call.
#pragma once

#include <string>
#include <vector>

namespace kavrino::storage {

// CODEX_HOME (trimmed, verbatim), ~/.codex, $USERPROFILE/.codex and
// /mnt/c/Users/<user>/.codex; empty entries and duplicates dropped.
std::vector<std::string> getCodexHomes();
// <home>/sessions for every Codex home, cleaned, in the same order, without duplicates.
std::vector<std::string> getSessionsRoots();

}  // namespace kavrino::storage
