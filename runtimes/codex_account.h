// The Codex agent's home folders and the ChatGPT account it is signed in with.
#pragma once

#include <string>
#include <vector>

namespace kavrino::runtimes {

// The folders where a Codex home may be, in order: CODEX_HOME (trimmed, as written),
// <home>/.codex, <USERPROFILE>/.codex. A folder already listed is skipped only when it is
// the same folder (same device and inode, else the same cleaned path); a folder that
// differs only in letter case is another folder here and stays, so that nothing which
// clears credentials or secrets from every home leaves one behind.
std::vector<std::string> codexHomeCandidates();

}  // namespace kavrino::runtimes
