// Per-user folders and the names of the running system, behind one seam so the rest of
// the code does not care which operating system it runs on.
#pragma once

#include <string>

namespace kavrino::platform {

// The user's home folder: HOME (trimmed) when set and not blank, else the account
// database's entry; empty when neither.
std::string homeDir();
// The per-user configuration folder: XDG_CONFIG_HOME, else ~/.config; empty when unknown.
std::string userConfigDir();
// The home folder joined with "Documents"; empty when the home folder is unknown.
std::string documentsDir();
// "linux" or "darwin", and "amd64" or "arm64", as the records and texts name them.
std::string osName();
std::string archName();

}  // namespace kavrino::platform
