#include "media/bounded_run.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "base/tail_buffer.h"
#include "base/thread.h"

namespace kavrino::media {

namespace {

std::mutex childrenMu;
std::map<uint64_t, std::weak_ptr<base::Process>> children;  // guarded by childrenMu
uint64_t nextChildID = 1;                                   // guarded by childrenMu
bool childrenEnded = false;                                  // guarded by childrenMu
int spawning = 0;                                            // guarded by childrenMu
std::condition_variable spawnsDone;

struct ChildRegistration {
  uint64_t id;
  explicit ChildRegistration(uint64_t registered) : id(registered) {}
  ~ChildRegistration() { unregisterMediaChild(id); }
};

// Reads and drops whatever else the child writes, so it never blocks on a full pipe.
void drain(int fd) {
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

// Registered only as part of spawnMediaChild, so that the end cannot fall between the
// spawn and the registration.
static uint64_t registerMediaChild(const std::shared_ptr<base::Process>& proc) {
  {
    std::lock_guard lock(childrenMu);
    if (!childrenEnded) {
      uint64_t id = nextChildID++;
      children[id] = proc;
      return id;
    }
  }
  // The process is ending: a child started by a call still on its way out goes at once.
  if (proc) (void)proc->killTree(SIGKILL);
  return 0;
}

void unregisterMediaChild(uint64_t id) {
  std::lock_guard lock(childrenMu);
  children.erase(id);
}

void endMediaChildrenForGood() {
  {
    std::unique_lock lock(childrenMu);
    childrenEnded = true;
    spawnsDone.wait_for(lock, std::chrono::seconds(2), [] { return spawning == 0; });
  }
  stopRunningMediaChildren();
}

base::Result<std::pair<std::shared_ptr<base::Process>, uint64_t>> spawnMediaChild(const base::SpawnOptions& opts) {
  {
    std::lock_guard lock(childrenMu);
    if (childrenEnded) return base::fail(base::Error("the process is ending: no media child is started", "ending"));
    ++spawning;
  }
  auto proc = base::Process::spawn(opts);
  uint64_t id = proc ? registerMediaChild(*proc) : 0;  // killed at once if the end came meanwhile
  {
    std::lock_guard lock(childrenMu);
    --spawning;
  }
  spawnsDone.notify_all();
  if (!proc) return base::fail(proc.error());
  return std::pair{*proc, id};
}

void stopRunningMediaChildren() {
  std::vector<std::shared_ptr<base::Process>> live;
  {
    std::lock_guard lock(childrenMu);
    for (auto& [id, weak] : children)
      if (auto p = weak.lock()) live.push_back(std::move(p));
  }
  // ESRCH (already gone) is fine; each run's own wait reaps its child.
  for (auto& p : live) (void)p->killTree(SIGKILL);
}

boundedRunResult runBoundedCommand(const base::ContextPtr& ctx, size_t maxOutput, const std::string& path,
                                   const std::vector<std::string>& args) {
  boundedRunResult res;
  std::string name = base::baseName(path);
  base::SpawnOptions opts;
  opts.path = path;
  opts.args = args;
  opts.stdinMode = base::Stdio::Null;
  opts.newProcessGroup = true;
  auto spawned = spawnMediaChild(opts);
  if (!spawned) {
    res.error = spawned.error();
    return res;
  }
  auto proc = spawned->first;
  ChildRegistration reg(spawned->second);
  base::UniqueFd out = proc->takeStdout();
  base::UniqueFd err = proc->takeStderr();

  base::tailBuffer tail;
  auto errReaderStart = base::startThread("the " + name + " error reader", [&tail, fd = err.get()] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        tail.write(std::string_view(buf, size_t(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  });
  if (!errReaderStart) {
    (void)proc->killTree(SIGKILL);
    (void)proc->wait(nullptr);
    res.error = errReaderStart.error();
    return res;
  }
  std::thread errReader = std::move(*errReaderStart);

  base::ContextPtr runCtx = ctx ? ctx : base::Context::background();
  auto killID = runCtx->onDone([proc] { (void)proc->killTree(SIGKILL); });

  std::optional<base::Error> readErr;
  bool tooMuch = false;
  const size_t want = maxOutput + 1;
  char buf[64 << 10];
  while (res.out.size() < want) {
    size_t room = std::min(sizeof buf, want - res.out.size());
    ssize_t n = ::read(out.get(), buf, room);
    if (n > 0) {
      res.out.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErr = base::errnoError(fmt::format("read {} output", name), errno);
    break;
  }
  if (res.out.size() > maxOutput) {
    tooMuch = true;
    res.out.resize(maxOutput);
  }
  if (!readErr) drain(out.get());

  auto status = proc->wait(nullptr);
  runCtx->removeCallback(killID);
  // Whatever the child left behind in its group goes too, so nothing holds the error pipe.
  (void)proc->killTree(SIGKILL);
  errReader.join();
  res.errTail = tail.str();

  if (runCtx->done()) {
    res.error = base::Error(fmt::format("{} timed out", name), "timeout");
    return res;
  }
  if (readErr) {
    res.error = *readErr;
    return res;
  }
  if (tooMuch) {
    res.error = base::Error(fmt::format("{} returned more than {} MB", name, maxOutput / 1048576));
    return res;
  }
  if (!status) {
    res.error = status.error();
    return res;
  }
  if (!status->success()) {
    res.error = base::Error(fmt::format("{} failed: {} {}", name, status->text(), res.errTail));
    return res;
  }
  return res;
}

}  // namespace kavrino::media
