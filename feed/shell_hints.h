// Status hints for shell commands run through a tool call, in the user's terms: which
// pattern is searched in which script, which lines of which script are read, which
// script is written. A mirror script is shown by its game path. Pure apart from reads of
// the local script table; safe on any task.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "feed/shell_analysis.h"

namespace kavrino::feed {

using ShellAssignments = std::map<std::string, std::string, std::less<>>;

StatusHint shellCommandStatusHint(std::string_view cmd);
StatusHint shellCommandWriteStatusHint(std::string_view cmd);
StatusHint shellGrepStatusHint(std::string_view cmd);
StatusHint shellSedReadStatusHint(std::string_view cmd);
std::vector<std::string> shellTypeReadTargets(std::string_view cmd);
ShellAssignments shellCommandVariableAssignments(const std::vector<std::string>& fields);
std::string shellCommandResolveField(std::string_view field, const ShellAssignments& assignments);
std::string shellCommandPathBase(std::string_view token);
std::string gamePathForLocalScriptPath(std::string_view path);
std::vector<std::string> wslMountLocalPathAlternates(std::string_view path);
std::string scriptPathDetailForShellCommand(const std::vector<std::string>& paths);
std::string scriptGamePathDetailForShellCommand(const std::vector<std::string>& paths);
std::string scriptSearchPathDetailForShellCommand(const std::vector<std::string>& paths);

}  // namespace kavrino::feed
