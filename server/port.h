// The server's port, the probe for a healthy server already on it, and this process's
// identity record.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/procidentity/procidentity.h"

namespace kavrino::server {

// Trimmed PORT, "8765" when empty.
std::string mainServerPort();
// GET http://127.0.0.1:<port>/health within 350 ms: 200, "status" "healthy", "ready" true.
bool isExistingKavrinoServerHealthy(const std::string& port);

// What a starting copy does about a server already answering on its port: nothing answers
// healthy (None: go on and bind), this user's own server for the same user data folder
// answers (Reuse: exit 0), or anything else answers healthy (Refuse: exit 1; message
// names the holder's uid and pid).
struct existingServerCheck {
  enum Verdict { None, Reuse, Refuse } verdict = None;
  std::string message;
};
existingServerCheck checkExistingServer(const std::string& port);
// When a socket of another account listens on the port: a message naming its uid and pid
// (pid "unknown" when this user may not inspect it); also when the owners cannot be read.
std::optional<std::string> foreignPortHolder(const std::string& port);

// True when KAVRINO_HELPER_BACKGROUND_SERVER, trimmed, is "1".
bool isHelperBackgroundServer();
// This process's identity: the one remembered at start-up when there is one, else computed
// now from PORT, KAVRINO_USERDATA and the role.
procidentity::Identity currentServerIdentity();
// Computes the identity once for every later currentServerIdentity(); called again when the
// port or the user data folder it names changes.
void rememberServerIdentity();
// The identity remembered by the last rememberServerIdentity(), or null when there is none;
// a new one is a new object, so a caller can keep what it made of the last one.
std::shared_ptr<const procidentity::Identity> rememberedServerIdentity();
void forgetServerIdentityForTesting();
// The /health probe's whole-exchange limit; 350 ms unless a test sets it (zero restores it).
void setHealthProbeLimitForTesting(std::chrono::milliseconds limit);

}  // namespace kavrino::server
