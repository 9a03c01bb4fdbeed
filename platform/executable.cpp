/*
 * Hands out the executable's digest without making a caller wait: the first call starts a detached
 * task, which publishes the finished string through gHash.
 */
#include "platform/executable.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/path.h"
#include "base/thread.h"

namespace kavrino::platform {

namespace {
std::once_flag gHashOnce;
std::atomic<std::shared_ptr<const std::string>> gHash;
}  // namespace

std::string helperExecutableHash() {
  // The one attempt is final: if the path or digest fails, the answer stays empty.
  std::call_once(gHashOnce, [] {
    base::startDetachedOrLog("", "the executable digest", [] {
      auto exe = executablePath();
      if (!exe) return;
      auto md5 = base::md5FileHex(*exe);
      if (md5) gHash.store(std::make_shared<const std::string>(*md5));
    });
  });
  auto h = gHash.load();
  return h ? *h : std::string();
}

std::string helperCopyPath(const std::string& executable) {
  return base::joinPath(base::dirName(executable), kHelperExecutableName);
}

}  // namespace kavrino::platform
