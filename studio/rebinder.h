// Who holds the Studio hub's port when the hub could not bind it, and the task that takes
// the port once it is free: a bind attempt every second, never stopping the holder, the
// holder looked up again now and then, the hub that finally binds published as the live
// one, and an orderly stop at shutdown.
//
// Threading: the record has one lock, the current rebinder another, publishing a third;
// lookups run outside all of them. Readers get copies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "studio/hooks.h"

namespace kavrino::studio {

struct studioProxyUnavailableInfo {
  std::string Port;
  std::string Owner;
  int OwnerPID = 0;
  std::chrono::system_clock::time_point Since;
  std::string ConfiguredServer;
  bool Retrying = false;
};
base::Json toJson(const studioProxyUnavailableInfo& info);

void noteStudioProxyUnavailable(const std::string& port);
void markStudioProxyUnavailableRetrying(const std::string& port);
void refreshStudioProxyUnavailable(const std::string& port);
bool studioProxyUnavailableRecorded();
int recordedStudioProxyOwnerPID();
void clearStudioProxyUnavailable();
std::optional<studioProxyUnavailableInfo> currentStudioProxyUnavailable();

void startStudioProxyRebinder(const std::string& addr, bool held);
// Stops the rebinder (2 s at most, less when ctx ends sooner), then shuts the live hub
// down within ctx; no hub published after this.
base::Status shutdownStudioMCPProxy(const base::ContextPtr& ctx);
bool isStudioProxyPortHeld(const base::Error& err);
std::string configuredRobloxStudioMCPServer(const std::vector<UserMCPServer>& servers);
bool isRobloxStudioMCPLaunch(std::string_view text);

struct portOwner {
  std::string name;
  int pid = 0;
  bool answered = false;
};
portOwner studioProxyPortOwnerBounded(const std::string& port);
std::string executableImageName(std::string_view path);

}  // namespace kavrino::studio
