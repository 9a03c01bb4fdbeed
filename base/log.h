// The process-wide logger. Every line of the program goes through it. Until the server has
// opened its debug log, lines go to standard error with the date and time; afterwards the
// source position of the logging statement follows the time and each line goes to
// standard error first and to the debug log second. Writes are whole lines under one
// lock, so lines of concurrent tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace kavrino::base::log {

// Adds "file:line: " after the time from now on.
void enableSourcePositions();
// Also writes every line to this descriptor (the debug log); -1 stops that. The logger
// takes ownership and closes the previous one.
void setFileOutput(int fd);
// Once the file output has grown past maxBytes, calls reopen (under the logger's lock, so
// it must not log) for a fresh descriptor that replaces it; -1 keeps the old one until it
// has grown by maxBytes again. Bounds the debug log of a long-running process.
void setFileRotation(uint64_t maxBytes, std::function<int()> reopen);

void write(const char* file, int line, std::string_view message);
// Standard output only, never the debug log: chatty progress lines.
void writeStdout(const char* file, int line, std::string_view message);

// True when KAVRINO_DEBUG was exactly "1" when the process started.
bool traceEnabled();
void setTraceEnabledForTesting(bool on);

// Replaces standard error for tests that read what was logged; -1 restores it.
void setStderrForTesting(int fd);

}  // namespace kavrino::base::log

#define KLOG(...) ::kavrino::base::log::write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define KLOG_STDOUT(...) ::kavrino::base::log::writeStdout(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
// "[TRACE] ..." lines when the trace switch is on; the arguments are not evaluated otherwise.
#define KTRACE(...)                                                                                    \
  do {                                                                                                 \
    if (::kavrino::base::log::traceEnabled())                                                          \
      ::kavrino::base::log::write(__FILE__, __LINE__, "[TRACE] " + ::fmt::format(__VA_ARGS__));         \
  } while (0)
