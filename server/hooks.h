// Seams to subsystems that start after this one or are built on top of it. Each is a
// process-wide function variable with a default that describes "not present"; the owning
// subsystem sets it at start-up and tests swap it. Set them before serving starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kavrino::server {

struct Hooks {
  // Pushes one JSON message to the active desktop connection.
  std::function<base::Status(std::string_view message)> safeWriteToActiveWS;
  // Number of chat sessions in the session registry.
  std::function<int()> activeSessionCount;
  // The Studio MCP proxy's status snapshot; nullopt while no proxy was started.
  std::function<std::optional<base::Json>()> studioStatusSnapshot;
  // The record of a proxy that could not take its port; nullopt otherwise.
  std::function<std::optional<base::Json>()> studioProxyUnavailable;
  // Starts the service event bridge for a key, or moves it to that key; returns at once.
  std::function<void(const std::string& key)> ensureEventBridge;
  // Image folders owned by the media tools and the Blender integration.
  std::function<bool(const std::string& path)> isAllowedChatImagePath;
  std::function<bool(const std::string& path)> isAllowedRenderImagePath;
  // Shutdown steps, in the order the shutdown sequence calls them.
  std::function<void(const std::string& reason)> killAllSessionsWithReason;
  std::function<void()> cleanupCodexRuntimeCopies;
  std::function<void()> stopFirstOutputSwitchRefreshers;
  std::function<base::Status(const base::ContextPtr&)> shutdownStudioMCPProxy;
  std::function<void()> shutdownEventBridge;
  std::function<void()> closeDiscordPresence;
  std::function<void()> cleanupTempFiles;
};

// The process-wide hooks, with defaults for what this build does not have.
Hooks& hooks();

}  // namespace kavrino::server
