// The shutdown handler: the first SIGINT or SIGTERM runs the shutdown sequence and ends
// the process with status 0; later signals are absorbed.
#pragma once

#include <fmt/format.h>

#include <string>

namespace kavrino::server {

void installShutdownHandler();

// Logs the message and ends the process with status 1 at once, without the shutdown
// sequence.
[[noreturn]] void fatal(const char* file, int line, const std::string& message);

}  // namespace kavrino::server

#define KFATAL(...) ::kavrino::server::fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
