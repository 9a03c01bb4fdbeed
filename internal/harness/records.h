// The records that travel between the harness MCP server, the main server's
// "/harness/execute" route and the desktop application. Keys marked "omitted when empty"
// are left out of the JSON when their value is empty, zero or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::harness {

// Body of POST "/harness/execute"; every key omitted when empty.
struct kavrinoHarnessExecuteRequest {
  std::string Command{};  // command
  std::string Cmd{};      // cmd: alias of command
  std::string Workdir{};  // workdir
  std::string CWD{};      // cwd: alias of workdir
  int64_t TimeoutMS = 0;        // timeout_ms
  int64_t YieldTimeMS = 0;      // yield_time_ms
  int64_t MaxOutputBytes = 0;   // max_output_bytes
  int64_t MaxOutputTokens = 0;  // max_output_tokens
};

// The result of one command: the route's answer body and the MCP server's input.
struct kavrinoHarnessExecuteResponse {
  std::string Type{};
  std::string RequestID{};
  std::string Stdout{};
  std::string Stderr{};
  int64_t ExitCode = 0;  // always written
  int64_t DurationMS = 0;
  std::string Error{};
  bool TimedOut = false;
  bool Truncated = false;
};

// Any harness message from the desktop application: a command's result
// ("kavrino_harness_response") or a file request ("kavrino_harness_fs_request").
struct kavrinoHarnessWSMessage {
  std::string Type;
  std::string RequestID;
  std::string FSRequestID;
  std::string Operation;
  std::string Path;
  std::string TargetPath;
  std::string Workdir;
  std::string Content;
  bool Append = false;
  bool Recursive = false;
  std::string Stdout;
  std::string Stderr;
  int64_t ExitCode = 0;
  int64_t DurationMS = 0;
  std::string Error;
  bool TimedOut = false;
  bool Truncated = false;
};

struct kavrinoHarnessDirEntry {
  std::string Name;
  std::string Path;
  bool IsDir = false;  // always written
  int64_t Size = 0;
};

// The answer to one file request; "type" is always written, the rest omitted when empty.
struct kavrinoHarnessFSResponse {
  std::string Type = "kavrino_harness_fs_response";
  std::string RequestID;
  std::string FSRequestID;
  std::string Operation;
  std::string Path;
  std::string Content;
  std::vector<kavrinoHarnessDirEntry> Entries;
  bool Exists = false;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t ModTimeMS = 0;
  // A read cut at the content limit: how many bytes of the file were left out.
  bool Truncated = false;
  int64_t TruncatedBytes = 0;
  // A read of a file that is not UTF-8 text: no content, the reason in Error.
  bool Binary = false;
  std::string Error;
};

// Decoders refuse a value of the wrong JSON type (a text where a number belongs, a number
// with a fraction for an integer) and accept null as empty; unknown keys are ignored.
base::Result<kavrinoHarnessExecuteRequest> decodeExecuteRequest(std::string_view json);
std::string encodeExecuteRequest(const kavrinoHarnessExecuteRequest& r);

base::Result<kavrinoHarnessExecuteResponse> decodeExecuteResponse(std::string_view json);
std::string encodeExecuteResponse(const kavrinoHarnessExecuteResponse& r);

// A desktop frame: null decodes as an empty message; a frame too large to read within its
// budget (base::BuildBudget::forMessage) fails with kind "too_large".
base::Result<kavrinoHarnessWSMessage> decodeWSMessage(std::string_view json);

std::string encodeFSResponse(const kavrinoHarnessFSResponse& r);

}  // namespace kavrino::harness
