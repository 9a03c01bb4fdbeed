#include "blender/install_manager.h"

#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/write_path.h"
#include "internal/desktopwire/messages.h"
#include "internal/localapi/server_post.h"
#include "blender/install.h"
#include "blender/paths.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr auto kSameStateEvery = 250ms;
constexpr auto kRequestEvery = 5s;

std::mutex gInlineMu;
bool gInlineRunning = false;  // guarded by gInlineMu

bool managedInstalled() {
  auto release = currentBlenderRelease();
  return release && blenderFileExists(release->executable());
}

}  // namespace

std::function<base::Status()> postBlenderInstallRequest = [] {
  return localapi::postToServerContext(nullptr, "/blender/install", base::Json::object());
};

std::function<base::Status(const std::string&)> sendBlenderInstallMessage = [](const std::string& bytes) {
  return desktop::safeWriteToActiveWS(bytes);
};

blenderInstallManager& blenderInstaller() {
  static blenderInstallManager manager;
  return manager;
}

std::string blenderInstallMessage(const blenderInstallProgress& r) {
  base::Json content = base::Json::object();
  content["error"] = r.error;
  content["received"] = r.received;
  content["state"] = r.state;
  content["total"] = r.total;
  content["version"] = r.version;
  desktopwire::StreamMessage m;
  m.Type = "blender_install";
  m.Content = base::dumpJson(content);
  return desktopwire::encode(m);
}

bool blenderInstallManager::running() {
  std::lock_guard lock(mu);
  return running_;
}

void blenderInstallManager::request() {
  if (!currentBlenderRelease() || managedInstalled()) return;
  {
    std::lock_guard lock(mu);
    if (running_) return;
    running_ = true;
  }
  std::thread([this] {
    auto attempt = runBlenderInstall([this](const blenderInstallProgress& r) { onProgress(r); });
    if (!attempt.attempted) {
      relayProgressWhileLocked();
    } else if (!attempt.result) {
      KLOG("[BLENDER INSTALL] {}", attempt.result.error().text());
    }
    std::lock_guard lock(mu);
    running_ = false;
  }).detach();
}

void blenderInstallManager::relayProgressWhileLocked() {
  while (blenderInstallLockHeld()) {
    if (auto r = readBlenderProgress()) onProgress(*r);
    std::this_thread::sleep_for(blenderInstallTimings().poll);
  }
  if (auto r = readBlenderProgress()) onProgress(*r);
}

void blenderInstallManager::onProgress(const blenderInstallProgress& record) {
  {
    std::lock_guard lock(mu);
    auto now = base::clock().steadyNow();
    if (sentAny && record.state == lastState && now - lastSent < kSameStateEvery) return;
    sentAny = true;
    lastSent = now;
    lastState = record.state;
  }
  (void)sendBlenderInstallMessage(blenderInstallMessage(record));
}

void handleBlenderInstall(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w);
  blenderInstaller().request();
  blenderInstallProgress record = readBlenderProgress().value_or(blenderInstallProgress{});
  if (record.updatedAt.empty()) record.updatedAt = "0001-01-01T00:00:00Z";
  auto doc = base::parseJson(blenderProgressJSON(record));
  base::net::writeJSON(w, 200, doc ? *doc : base::Json::object());
}

std::chrono::milliseconds blenderInstallWaitBudget() {
  std::string v = base::env::trimmed("MCP_TOOL_TIMEOUT");
  int64_t ms = 0;
  const char* begin = v.data() + (!v.empty() && v[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(begin, v.data() + v.size(), ms);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || ms <= 0) return 45s;
  auto budget = std::chrono::milliseconds(ms) - 60s;
  return std::clamp<std::chrono::milliseconds>(budget, 45s, 540s);
}

std::string blenderInstallingText(const blenderInstallProgress& record) {
  return fmt::format(
      "Blender is still being installed for Kavrino ({}). The install continues in the background: wait about 30 "
      "seconds, then call the Blender tool again.",
      record.describe());
}

void startInlineBlenderInstall() {
  {
    std::lock_guard lock(gInlineMu);
    if (gInlineRunning) return;
    gInlineRunning = true;
  }
  std::thread([] {
    auto attempt = runBlenderInstall(nullptr);
    if (attempt.attempted && !attempt.result) KLOG("[BLENDER INSTALL] {}", attempt.result.error().text());
    std::lock_guard lock(gInlineMu);
    gInlineRunning = false;
  }).detach();
}

bool inlineBlenderInstallRunning() {
  std::lock_guard lock(gInlineMu);
  return gInlineRunning;
}

base::Result<std::string> ensureManagedBlenderInstalled(std::chrono::milliseconds wait) {
  auto release = currentBlenderRelease();
  if (!release) return base::fail(release.error());
  const std::string exe = release->executable();
  if (blenderFileExists(exe)) return exe;
  if (auto s = base::makeDirs(blenderManagedInstallDir(), 0700); !s) return base::fail(s.error());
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
      if (auto s = postBlenderInstallRequest(); !s && !othersAttempt) startInlineBlenderInstall();
    }
    if (base::clock().steadyNow() > deadline) return base::fail(base::Error(blenderInstallingText(record), "installing"));
    std::this_thread::sleep_for(blenderInstallTimings().poll);
  }
}

}  // namespace kavrino::blender
