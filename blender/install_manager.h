// Who installs the managed Blender and how everyone else waits for it. The server owns
// the install the user sees: POST /blender/install starts at most one attempt per process
// and streams "blender_install" progress to the desktop, also while another process holds
// the install lock. A tool call (in an mcp process) asks the server every 5 s and waits
// within its host's tool time-out; only when the server cannot be reached does it install
// in the background itself.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/net/http.h"
#include "blender/install.h"
#include "blender/release.h"

namespace kavrino::blender {

// One install task at a time in this process, its progress relayed to the desktop, also
// while another process's attempt holds the install lock. Each managed tool names its steps.
class toolInstallTask {
 public:
  struct Steps {
    std::function<bool()> wanted;  // false: nothing to install (no release, or installed)
    std::function<BlenderInstallAttempt(const BlenderInstallReport&)> run;
    std::function<bool()> lockHeld;
    std::function<std::optional<blenderInstallProgress>()> read;
    std::function<void(const blenderInstallProgress&)> send;  // one desktop message
    std::function<std::chrono::milliseconds()> poll;
    std::string logTag;  // "[BLENDER INSTALL]"
  };
  explicit toolInstallTask(Steps steps) : steps_(std::move(steps)) {}

  // Starts an install task unless none is wanted or one runs; never waits. `fresh` is
  // false for a waiter asking again while it waits on an attempt it asked for before.
  void request(bool fresh = true);
  // Sends the record to the desktop: a new state at once, the same state at most every 250 ms.
  void onProgress(const blenderInstallProgress& record);
  // Relays progress.json while another process holds the lock, then its final record.
  void relayProgressWhileLocked();
  bool running();

 private:
  Steps steps_;
  std::mutex mu;
  bool running_ = false;                                  // guarded by mu
  bool failedAttempt_ = false;  // the running attempt has reported "error"; guarded by mu
  bool retry_ = false;          // asked again after that; guarded by mu
  std::chrono::steady_clock::time_point lastSent{};       // guarded by mu
  std::string lastState;                                  // guarded by mu
  bool sentAny = false;                                   // guarded by mu
};

// An attempt in the background of this process, at most one at a time.
class inlineToolInstall {
 public:
  inlineToolInstall(std::function<BlenderInstallAttempt()> run, std::string logTag)
      : run_(std::move(run)), logTag_(std::move(logTag)) {}
  // Returns at once.
  void start();
  bool running();

 private:
  std::function<BlenderInstallAttempt()> run_;
  std::string logTag_;
  std::mutex mu;
  bool running_ = false;  // guarded by mu
};

class blenderInstallManager : public toolInstallTask {
 public:
  blenderInstallManager();
};

blenderInstallManager& blenderInstaller();

// {"type":"blender_install","content":{"error","received","state","total","version"}}
std::string blenderInstallMessage(const blenderInstallProgress& record);
// A progress message of type `type` with those keys in alphabetical order; "tool" among
// them when tool is not empty.
std::string installProgressMessage(const std::string& type, const blenderInstallProgress& record,
                                   const std::string& tool = "");
// Answers 200 with the record as JSON; no record: the empty one with the zero time.
void writeInstallProgressAnswer(base::net::ResponseWriter& w, std::optional<blenderInstallProgress> record);

// The route handler of POST /blender/install: the current record as JSON.
void handleBlenderInstall(base::net::ResponseWriter& w, base::net::Request& r);

// MCP_TOOL_TIMEOUT (ms, trimmed) less 60 s, kept within 45 s … 540 s; 45 s without it.
std::chrono::milliseconds blenderInstallWaitBudget();

// "Blender is still being installed for Kavrino (%s). …" with the record's status line.
std::string blenderInstallingText(const blenderInstallProgress& record);

// A background install in this process unless one runs; returns at once.
void startInlineBlenderInstall();
bool inlineBlenderInstallRunning();

// Waits for the managed executable, asking the server to install it.
base::Result<std::string> ensureManagedBlenderInstalled(std::chrono::milliseconds wait);

// Asks the server to install; replaceable in tests. Default: POST /blender/install {}.
extern std::function<base::Status()> postBlenderInstallRequest;
// Pushes a message to the desktop; replaceable in tests. Default: the active connection.
extern std::function<base::Status(const std::string&)> sendBlenderInstallMessage;

}  // namespace kavrino::blender
