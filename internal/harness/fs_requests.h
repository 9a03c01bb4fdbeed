// File requests of a running harness command. While the desktop application runs a
// command it reads and writes the user's disk through the server; each request names a
// path as the agent's tools see it, with a virtual "/tmp" and a virtual script mirror
// folder "/tmp/kavrino-src", which are resolved here onto the real temporary folder
// (TMPDIR, else "/tmp") and the real mirror. Every failure is answered in the response's
// error text; nothing here throws or retries.
//
// Threading: every function may run on many tasks at once; they share only the disk and
// the write hook, which is set once at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/harness/records.h"

namespace kavrino::harness {

// Writes raw bytes to the desktop connection that sent a request.
using ReplyFn = std::function<base::Status(std::string_view bytes)>;

// File contents read back are cut here; the response says by how much.
inline constexpr size_t kReadFileCap = 4 * 1024 * 1024;

// Called after every successful "write_file" with the resolved path and the file's
// previous content (empty when it was missing or unreadable), before the answer is sent.
using HarnessWriteHook = std::function<void(const std::string& path, const std::string& previous)>;
void setHarnessWriteHook(HarnessWriteHook hook);

void handleKavrinoHarnessFSRequest(const ReplyFn& reply, const kavrinoHarnessWSMessage& message);
kavrinoHarnessFSResponse executeKavrinoHarnessFSRequest(const kavrinoHarnessWSMessage& message);
// A failed write is only logged in debug mode.
void writeKavrinoHarnessFSResponse(const ReplyFn& reply, const kavrinoHarnessFSResponse& response);

// The work folder of a command: blank gives the temporary folder; "/tmp" and
// "/tmp/kavrino-src/..." are moved onto the real temporary folder.
std::string ResolveWorkdir(std::string_view workdir);
// A path of a request against the work folder; fails with "path is required" when blank.
base::Result<std::string> ResolvePath(std::string_view workdir, std::string_view path);

// Path rules, exposed for tests and for the source-control subsystem.
bool isKavrinoHarnessVirtualTmpRoot(std::string_view p);
std::string kavrinoHarnessSrcParentDir(std::string_view base);
std::string kavrinoHarnessTempRoot(std::string_view base);
std::optional<std::string> translateKavrinoHarnessTempPath(std::string_view base, std::string_view q);
std::optional<std::string> translateKavrinoHarnessVirtualTmpFile(std::string_view q);

}  // namespace kavrino::harness
