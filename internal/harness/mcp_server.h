// The harness MCP server: the `kavrino-harness-mcp` subcommand, a small stdio MCP server
// that offers Codex two shell tools, "exec_command" and "shell_command". It does not run
// commands itself: it posts each one to the main server's "/harness/execute" route, which
// has the desktop application run it, and answers with a plain text report.
//
// Threading: one task reads, handles and answers requests strictly in order.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/harness/records.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::harness {

class KavrinoHarnessMCPServer {
 public:
  KavrinoHarnessMCPServer(std::string workingDir, std::string baseURL, std::string logFile);

  // Reads from and writes to these descriptors instead of standard input and output.
  void attachStreamsForTesting(int inFd, int outFd);

  // Serves until input ends (no error) or cannot be read (the error).
  base::Status Run();

  mcpwire::Response processRequest(const mcpwire::Request& req);
  mcpwire::Response initializeResponse(const std::string& id);
  mcpwire::Response toolsListResponse(const std::string& id);
  mcpwire::Response toolsCallResponse(const std::string& id, const std::string& params);
  // Never fails: every failure becomes a result with exit code 1.
  kavrinoHarnessExecuteResponse callLocalHarness(const kavrinoHarnessExecuteRequest& req);

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    if (logFile_.empty()) return;
    logLine(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& workingDir() const { return workingDir_; }
  const std::string& baseURL() const { return baseURL_; }
  const std::string& logFile() const { return logFile_; }

 private:
  void logLine(const std::string& message);
  void handleLine(std::string_view line);

  int inFd_ = 0;
  int outFd_ = 1;
  const std::string workingDir_;
  const std::string baseURL_;  // without a trailing "/"
  const std::string logFile_;
};

// The server of the subcommand, from its work folder and port arguments.
std::unique_ptr<KavrinoHarnessMCPServer> NewMCPServer(const std::string& workFolder, const std::string& port);

std::string formatKavrinoHarnessMCPResult(const kavrinoHarnessExecuteResponse& r);
// KAVRINO_HARNESS_BASE_URL without trailing "/", else the loopback URL of the port (or of
// the main server's port when blank).
std::string kavrinoHarnessBaseURL(std::string_view port);
// True when the URL's host is a loopback address or "localhost": the only places the
// local token may go.
bool isLoopbackBaseURL(std::string_view url);
bool isKavrinoHarnessMCPToolName(std::string_view name);
// The first value that is a text and not blank (returned untrimmed); empty when none.
std::string firstKavrinoHarnessString(const std::vector<const base::Json*>& values);
// The first positive number among the values (texts of whole numbers included); 0 when none.
int64_t kavrinoHarnessNumber(const std::vector<const base::Json*>& values);

// The harness server's launch arguments from those of the product MCP server, and its
// log path from the product server's log path.
std::vector<std::string> ArgsFromKavrinoArgs(const std::vector<std::string>& args);
std::string LogPathFromKavrinoLogPath(std::string_view path);

}  // namespace kavrino::harness
