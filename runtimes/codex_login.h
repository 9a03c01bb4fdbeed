// Signing the Codex agent in to a ChatGPT account and out again. A sign-in runs
// `codex login` in the background (it opens the browser itself, or prints the address)
// and the desktop polls its state; a sign-out stops it, runs `codex logout` and removes
// auth.json from every Codex home candidate.
//
// One login is tracked at a time, in memory. Its state lock is never held while a process
// is started, waited for or killed; a generation number makes the waiter of a killed or
// replaced login harmless. A login is stopped through its process handle and process
// group, never through a remembered pid, which may belong to another process by then.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::runtimes {

// Bytes kept, the last ones winning; String() is the content trimmed.
class threadSafeLimitedBuffer {
 public:
  explicit threadSafeLimitedBuffer(size_t limit) : limit_(limit) {}
  void append(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string data_;  // guarded by mu_
  const size_t limit_;
};

struct codexLoginSnapshot {
  bool success = false, running = false, alreadyRunning = false;
  int pid = 0;
  std::string startedAt, completedAt;  // RFC 3339; the zero time when never set
  std::string error, output, message;
  base::Json toJson() const;
};

struct codexLogoutResult {
  bool success = false, removed = false;
  std::string output, error;
  base::Json toJson() const;
};

// Replaceable for tests. Defaults: FindCodexBinary; `<path> login` and `<path> logout`.
extern std::function<base::Result<std::string>()> findCodexBinaryForLogin;
extern std::function<base::Result<std::string>()> findCodexBinaryForLogout;
extern std::function<base::SpawnOptions(const std::string& path)> codexLoginCommand;
extern std::function<base::SpawnOptions(const std::string& path)> codexLogoutCommand;

codexLoginSnapshot startSetupCodexLogin(bool restart);
codexLoginSnapshot codexLoginStatusSnapshot();
codexLogoutResult logoutCodexAccount();
// The logout command's output; "[codex logout] timed out" once the wait (15 s, or
// KAVRINO_CODEX_LOGOUT_WAIT_FOR_TESTING in milliseconds) passed and it was killed.
std::string runCodexLogoutCommand(const std::string& path);
// Copies one stream, line by line, into the buffer until it ends.
void captureCodexLoginOutput(const std::string& label, base::UniqueFd stream, threadSafeLimitedBuffer& buffer);

// POST "/setup/start-codex-login" (query switches restart, force), GET or POST
// "/setup/codex-login/status", POST "/setup/codex-logout".
void handleSetupStartCodexLogin(base::net::ResponseWriter& w, base::net::Request& r);
void handleSetupCodexLoginStatus(base::net::ResponseWriter& w, base::net::Request& r);
void handleSetupCodexLogout(base::net::ResponseWriter& w, base::net::Request& r);

// Stops a running login and forgets all state (tests).
void resetCodexLoginForTesting();

}  // namespace kavrino::runtimes
