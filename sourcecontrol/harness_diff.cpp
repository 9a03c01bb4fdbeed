/*
 * Turns a finished file write into a script diff for the chat that maps the file. The function
 * reads the file back, finds its mapping, builds the diff and posts it through the replaceable
 * harnessDiffPoster; only a successful post moves the mapping's last shown text forward.
 */
#include "sourcecontrol/harness_diff.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "sourcecontrol/line_diff.h"
#include "sourcecontrol/mapping_store.h"

namespace kavrino::sourcecontrol {

std::function<base::Status(const std::string&, const std::string&, const DiffPost&)> harnessDiffPoster =
    [](const std::string& sessionID, const std::string& messageID, const DiffPost& d) {
      return sendDiffToUIContext(nullptr, sessionID, messageID, 0, d, false);
    };

void emitHarnessScriptWriteDiff(const std::string& path, const std::string& previousContent) {
  // Only a regular file is read back: the write may have gone into a FIFO.
  auto now = base::readRegularFile(path);
  if (!now || *now == previousContent) return;
  FoundScriptMapping found;
  if (!findScriptMappingByLocalPath(path, &found)) return;
  DiffPost d;
  d.originalContent = previousContent.empty() ? found.mapping.OriginalContent : previousContent;
  d.diff = generateDiffWithContext(d.originalContent, *now, 4);
  // Empty when the file matches the baseline or the texts exceed the diff line limit; nothing is
  // posted or marked then.
  if (d.diff.empty()) return;
  d.scriptPath = found.scriptPath;
  d.localPath = found.mapping.LocalPath;
  d.fileName = base::baseName(found.mapping.LocalPath);
  d.scriptType = found.mapping.ScriptType;
  d.editedContent = *now;
  if (auto s = harnessDiffPoster(found.sessionID, generateMessageID(), d); !s) {
    if (base::log::traceEnabled()) KLOG("harness write diff emit failed for {}: {}", path, s.error().text());
    return;
  }
  markScriptMappingLocalDiffContent(found.sessionID, found.scriptPath, *now);
}

}  // namespace kavrino::sourcecontrol
