#include "server/harness_wiring.h"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "desktop/write_path.h"
#include "desktop/ws_conn.h"
#include "internal/harness/bridge.h"
#include "server/port.h"

namespace kavrino::server {
namespace {

std::string defaultMessageID() {
  static std::atomic<int64_t> counter{0};
  int64_t n = ++counter;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("msg_{}_{}", secs.count(), n);
}

}  // namespace

HarnessScriptSeams& harnessScriptSeams() {
  static HarnessScriptSeams seams{
      [](const std::string&) { return std::optional<harnessMappedScript>(); },
      [](const std::string&, const std::string&, int) { return base::Json::array(); },
      defaultMessageID,
      [](const harnessScriptDiff&) { return base::Status(base::fail("script diffs are not available in this build")); },
      [](const std::string&, const std::string&, const std::string&) {},
  };
  return seams;
}

void emitHarnessScriptWriteDiff(const std::string& path, const std::string& previousContent) {
  // Only a regular file is read back: the write may have gone into a FIFO.
  auto now = base::readRegularFile(path);
  if (!now || *now == previousContent) return;
  HarnessScriptSeams& seams = harnessScriptSeams();
  auto mapped = seams.findScriptMappingByLocalPath(path);
  if (!mapped) return;
  std::string before = previousContent.empty() ? mapped->originalContent : previousContent;
  base::Json diff = seams.generateDiffWithContext(before, *now, 4);
  if (diff.empty()) return;

  harnessScriptDiff d;
  d.sessionID = mapped->sessionID;
  d.messageID = seams.generateMessageID();
  d.chatMessageIndex = 0;
  d.studioPath = mapped->studioPath;
  d.localPath = mapped->localPath;
  d.fileName = base::baseName(mapped->localPath);
  d.scriptType = mapped->scriptType;
  d.isFileSync = false;
  d.originalContent = before;
  d.editedContent = *now;
  d.diff = std::move(diff);
  if (auto s = seams.sendDiffToUIContext(d); !s) {
    if (base::log::traceEnabled()) KLOG("harness write diff emit failed for {}: {}", mapped->studioPath, s.error().text());
    return;
  }
  seams.markScriptMappingLocalDiffContent(mapped->sessionID, mapped->studioPath, *now);
}

void wireHarness() {
  harness::setDesktopSendHook([](std::string_view m) { return desktop::writeToAuthenticatedDesktop(m); });
  harness::setHarnessWriteHook(emitHarnessScriptWriteDiff);
  harness::setMainServerPortHook(mainServerPort);
  desktop::setHarnessBridge(harness::HandleWebSocketMessage);
}

}  // namespace kavrino::server
