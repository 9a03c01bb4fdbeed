// The thread, turn, steering and MCP-readiness requests built on the app-server client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "codex/app_server_client.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::codex {

// cwd, approvalPolicy "never", developerInstructions, sandbox "danger-full-access";
// experimentalRawEvents when asked; model, serviceTier and threadId when not blank.
// Blank instructions give the default ones.
base::Json buildCodexAppServerThreadParams(const std::string& projectDir, const std::string& model,
                                           const std::string& serviceTier, bool rawEvents,
                                           const std::string& threadID,
                                           const std::string& developerInstructions = "");
std::string defaultCodexDeveloperInstructions();
// The "## Studio tools" and "## Writing to Studio" sections.
std::string codexStudioToolsInstructions();

// Text, then each image with data (as a data URL), then the note on images saved as files.
base::Json buildCodexAppServerTurnInput(const std::string& text, const std::vector<desktopwire::PromptImage>& images);

base::Status steerActiveTurn(codexAppServerClient& c, const std::string& text,
                             const std::vector<desktopwire::PromptImage>& images, std::chrono::nanoseconds timeout);
base::Status steerExpectedTurn(codexAppServerClient& c, const std::string& thread, const std::string& turn,
                               const std::string& text, std::chrono::nanoseconds timeout);

// Why the product's MCP tools did not show up in time.
struct codexMCPReadinessError {
  std::string ServerName;
  std::string StatusSummary;
  std::optional<base::Error> Err;
  bool Inconclusive = false;
  std::string text() const;
};

// The server's tool names, sorted, once a status request lists them; else the error.
std::expected<std::vector<std::string>, codexMCPReadinessError> waitForMCPServerToolNames(
    codexAppServerClient& c, const std::string& server, const std::string& thread, std::chrono::nanoseconds budget);

std::vector<std::string> codexMCPStatusToolNames(const base::Json& result, const std::string& server);
std::string codexMCPStatusSummary(const base::Json& result);
bool isCodexMCPReadinessStatusInconclusive(const std::string& summary, const base::Error* err);
// young while the child is younger than young, else settled.
std::chrono::nanoseconds mcpReadinessBudget(const codexAppServerClient* c, std::chrono::nanoseconds young,
                                            std::chrono::nanoseconds settled);

}  // namespace kavrino::codex
