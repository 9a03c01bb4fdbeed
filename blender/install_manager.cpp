/*
 * Runs tool installs on detached threads and lets callers wait for the outcome. toolInstallTask
 * claims its single running slot under a mutex, runs the attempt, and passes each record through
 * onProgress, which throttles it before it goes to the desktop. An attempt that did not run,
 * because the install lock is held elsewhere, turns into a relay of the shared progress record.
 * ensureManagedBlenderInstalled is the waiting side: it polls the executable, the lock and the
 * record, repeats its request to the server, and installs in its own process only when that
 * request fails.
 */
#include "blender/install_manager.h"

#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "agentenv/write_path.h"
#include "internal/desktopwire/messages.h"
#include "internal/localapi/server_post.h"
#include "blender/install.h"
#include "blender/paths.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr auto kSameStateEvery = 250ms;
constexpr auto kRequestEvery = 5s;

bool managedInstalled() {
  auto release = currentBlenderRelease();
  return release && blenderFileExists(release->executable());
}

inlineToolInstall& inlineBlender() {
  // No report callback is passed: waiters follow this attempt through the progress record and the
  // lock.
  static inlineToolInstall install([] { return runBlenderInstall(nullptr); }, "[BLENDER INSTALL]");
  return install;
}

}  // namespace

std::function<base::Status()> postBlenderInstallRequest = [] {
  return localapi::postToServerContext(nullptr, "/blender/install", base::Json::object());
};

std::function<base::Status(const std::string&)> sendBlenderInstallMessage = [](const std::string& bytes) {
  return agentenv::safeWriteToActiveWS(bytes);
};

blenderInstallManager& blenderInstaller() {
  static blenderInstallManager manager;
  return manager;
}

std::string installProgressMessage(const std::string& type, const blenderInstallProgress& r, const std::string& tool) {
  base::Json content = base::Json::object();
  content["error"] = r.error;
  content["received"] = r.received;
  content["state"] = r.state;
  if (!tool.empty()) content["tool"] = tool;
  content["total"] = r.total;
  content["version"] = r.version;
  desktopwire::StreamMessage m;
  m.Type = type;
  m.Content = base::dumpJson(content);
  return desktopwire::encode(m);
}

std::string blenderInstallMessage(const blenderInstallProgress& r) { return installProgressMessage("blender_install", r); }

void writeInstallProgressAnswer(base::net::ResponseWriter& w, std::optional<blenderInstallProgress> record) {
  blenderInstallProgress r = record.value_or(blenderInstallProgress{});
  if (r.updatedAt.empty()) r.updatedAt = "0001-01-01T00:00:00Z";
  // A record that does not parse back is answered with an empty object, still as 200.
  auto doc = base::parseJson(blenderProgressJSON(r));
  base::net::writeJSON(w, 200, doc ? *doc : base::Json::object());
}

bool toolInstallTask::running() {
  std::lock_guard lock(mu);
  return running_;
}

void toolInstallTask::request(bool fresh) {
  if (!steps_.wanted()) return;
  {
    std::lock_guard lock(mu);
    if (running_) {
      // An attempt that has already reported its failure is only winding down: the caller
      // saw that error and asks again, so that request must not vanish with it. A waiter's
      // periodic ask is not that: it waits for this attempt's outcome, and another
      // download started for it would run after the waiter has reported the failure.
      if (failedAttempt_ && fresh) retry_ = true;
      return;
    }
    // Claimed before the thread exists, so two requests at once cannot both start one; a failed
    // start has to clear it again below.
    running_ = true;
  }
  // The detached thread uses this, so the task must outlive its attempt.
  auto started = base::startDetached("the install task", [this] {
    for (;;) {
      auto attempt = steps_.run([this](const blenderInstallProgress& r) { onProgress(r); });
      if (!attempt.attempted) {
        relayProgressWhileLocked();
      } else if (!attempt.result) {
        KLOG("{} {}", steps_.logTag, attempt.result.error().text());
      }
      std::unique_lock lock(mu);
      // With nothing asked, retry_ is read and running_ cleared under one lock, so a request is
      // either seen here or finds the slot free.
      const bool asked = std::exchange(retry_, false);
      failedAttempt_ = false;
      if (asked) {
        // wanted() runs unlocked, while running_ stays true and keeps a second thread from
        // starting.
        lock.unlock();
        if (steps_.wanted()) continue;
        lock.lock();
      }
      running_ = false;
      return;
    }
  });
  if (!started) {
    KLOG("{} {}", steps_.logTag, started.error().text());
    std::lock_guard lock(mu);
    running_ = false;
  }
}

void toolInstallTask::relayProgressWhileLocked() {
  while (steps_.lockHeld()) {
    if (auto r = steps_.read()) onProgress(*r);
    std::this_thread::sleep_for(steps_.poll());
  }
  // The holder's last record may have been written during the sleep, so it is read once more after
  // the lock is free.
  if (auto r = steps_.read()) onProgress(*r);
}

void toolInstallTask::onProgress(const blenderInstallProgress& record) {
  {
    std::lock_guard lock(mu);
    // Marked before the throttle, so an error record that is dropped as a repeat still counts.
    if (record.state == "error") failedAttempt_ = true;
    auto now = base::clock().steadyNow();
    // A dropped record leaves lastSent alone: after a send at 0 ms, one at 200 ms is dropped and
    // one at 260 ms goes out.
    if (sentAny && record.state == lastState && now - lastSent < kSameStateEvery) return;
    sentAny = true;
    lastSent = now;
    lastState = record.state;
  }
  // Sent outside the mutex, so a slow connection does not hold up request() or running().
  steps_.send(record);
}

void inlineToolInstall::start() {
  {
    std::lock_guard lock(mu);
    if (running_) return;
    running_ = true;
  }
  auto started = base::startDetached("the install task", [this] {
    auto attempt = run_();
    if (attempt.attempted && !attempt.result) KLOG("{} {}", logTag_, attempt.result.error().text());
    std::lock_guard lock(mu);
    running_ = false;
  });
  if (!started) {
    KLOG("{} {}", logTag_, started.error().text());
    std::lock_guard lock(mu);
    running_ = false;
  }
}

bool inlineToolInstall::running() {
  std::lock_guard lock(mu);
  return running_;
}

// The first step asks for a release because managedInstalled() is also false without one. A failed
// send is ignored and does not disturb the install.
blenderInstallManager::blenderInstallManager()
    : toolInstallTask({[] { return currentBlenderRelease() && !managedInstalled(); }, runBlenderInstall,
                       blenderInstallLockHeld, readBlenderProgress,
                       [](const blenderInstallProgress& r) { (void)sendBlenderInstallMessage(blenderInstallMessage(r)); },
                       [] { return blenderInstallTimings().poll; }, "[BLENDER INSTALL]"}) {}

void handleBlenderInstall(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  blenderInstaller().request();
  writeInstallProgressAnswer(w, readBlenderProgress());
}

std::chrono::milliseconds blenderInstallWaitBudget() {
  std::string v = base::env::trimmed("MCP_TOOL_TIMEOUT");
  int64_t ms = 0;
  // from_chars accepts no leading plus sign.
  const char* begin = v.data() + (!v.empty() && v[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(begin, v.data() + v.size(), ms);
  // The whole text must be a number: "100000ms" leaves a rest and gives 45 s.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || ms <= 0) return 45s;
  auto budget = std::chrono::milliseconds(ms) - 60s;
  // 200000 ms gives 140 s; 90000 ms would give 30 s and is raised to 45 s.
  return std::clamp<std::chrono::milliseconds>(budget, 45s, 540s);
}

std::string blenderInstallingText(const blenderInstallProgress& record) {
  return fmt::format(
      "Blender is still being installed for Kavrino ({}). The install continues in the background: wait about 30 "
      "seconds, then call the Blender tool again.",
      record.describe());
}

void startInlineBlenderInstall() { inlineBlender().start(); }

bool inlineBlenderInstallRunning() { return inlineBlender().running(); }

base::Result<std::string> ensureManagedBlenderInstalled(std::chrono::milliseconds wait) {
  auto release = currentBlenderRelease();
  if (!release) return base::fail(release.error());
  const std::string exe = release->executable();
  if (blenderFileExists(exe)) return exe;
  if (auto s = base::makeDirs(blenderManagedInstallDir(), 0700); !s) return base::fail(s.error());
  // An error left by an earlier attempt would end the loop below on its first pass; with the lock
  // held, the record belongs to a live attempt and stays.
  if (auto r = readBlenderProgress(); r && r->state == "error" && !blenderInstallLockHeld()) {
    ::unlink(blenderProgressPath().c_str());
  }
  const auto deadline = base::clock().steadyNow() + wait;
  std::optional<std::chrono::steady_clock::time_point> lastRequest;
  // Whether another process's attempt holds the lock: its outcome ends this wait, so no
  // attempt of our own starts beside or right after it. It is dropped once nobody holds
  // the lock without having written an error (the holder died), so a new attempt can run.
  bool othersAttempt = false;
  for (;;) {
    if (blenderFileExists(exe)) return exe;
    // The lock before the record: a holder writes its error before it lets go, so a free
    // lock means the record read after it is final.
    const bool held = blenderInstallLockHeld();
    blenderInstallProgress record = readBlenderProgress().value_or(blenderInstallProgress{});
    if (record.state == "error" && !held) {
      return base::fail(fmt::format("couldn't install Blender: {}. Check the internet connection and try again",
                                    record.error));
    }
    if (held && !inlineBlenderInstallRunning()) othersAttempt = true;
    if (!held) othersAttempt = false;
    auto now = base::clock().steadyNow();
    if (!lastRequest || now - *lastRequest > kRequestEvery) {
      lastRequest = now;
      // While another process's attempt is under way, a failed request starts nothing here.
      if (auto s = postBlenderInstallRequest(); !s && !othersAttempt) startInlineBlenderInstall();
    }
    // Checked after the request, so even a zero wait has asked for the install once.
    if (base::clock().steadyNow() > deadline) return base::fail(base::Error(blenderInstallingText(record), "installing"));
    std::this_thread::sleep_for(blenderInstallTimings().poll);
  }
}

}  // namespace kavrino::blender
