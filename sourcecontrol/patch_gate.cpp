/*
 * Sorts a mirror write into three outcomes: a plain pass, a pass that carries an adoption and a
 * summary note, or a refusal whose text tells the model how to recover. The gate only reads the
 * mapping store and the baseline record, and hands the prepared mapping back. applyMirrorAdoption
 * is the step that stores it, so the gate has to run first and its result has to be kept until
 * then.
 */
#include "sourcecontrol/patch_gate.h"

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/local_script_items.h"
#include "sourcecontrol/placeholder.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {

base::Error codexApplyPatchUnopenedScriptFailure(const std::string& patchPath, const std::string& scriptPath,
                                                 const std::string& why) {
  return base::Error(fmt::format(
      "{} was not opened in this chat and {}, so this edit could not be saved to Roblox Studio. Nothing was written. "
      "Call kavrino_sourcecontrol_requestscript with path={} first (it loads Studio's current source into the file), "
      "re-apply your change to the Local file it returns, then save it with kavrino_sourcecontrol_commitscript. Do "
      "not edit the script mirror with shell commands",
      patchPath, why, base::goQuote(scriptPath)));
}

base::Result<codexMirrorGateResult> codexMirrorPatchGate(const std::string& sessionIDIn, const std::string& file,
                                                         const std::string& patchPath, const std::string& currentText,
                                                         bool exists) {
  std::string sessionID = base::trimSpaceCopy(sessionIDIn);
  // An empty result means the gate has no objection and nothing to adopt. A blank session or a
  // file outside a mirror root ends here, before any lookup.
  if (sessionID.empty() || codexMirrorRootOfLocalPath(file).empty()) return codexMirrorGateResult{};
  codexInferredScript inferred;
  if (!codexInferLocalScriptMirror(file, &inferred)) return codexMirrorGateResult{};
  // Both sides of the comparison go through the same cleaning, so two spellings of one Local file
  // still count as already open.
  std::string fileHint = normalizeScriptMappingPathHint(base::cleanPath(file));
  for (const auto& [path, m] : scriptMappingsForSession(sessionID)) {
    if (!m.LocalPath.empty() && normalizeScriptMappingPathHint(base::cleanPath(m.LocalPath)) == fileHint) {
      return codexMirrorGateResult{};
    }
  }
  if (!exists) return codexMirrorGateResult{};
  scriptBaselineRecord record;
  if (!loadScriptBaseline(file, &record)) {
    return base::fail(codexApplyPatchUnopenedScriptFailure(patchPath, inferred.studioPath, "its Studio version is unknown"));
  }
  std::string scriptPath = canonicalizeStudioPath(record.scriptPath);
  ScriptMapping existing;
  // The loop above found no mapping with this Local file, so a mapping at the script's path must
  // point elsewhere. Adopting would leave that mapping in place and the edit in a file it does not
  // name.
  if (getScriptMapping(sessionID, scriptPath, &existing)) {
    return base::fail(codexApplyPatchUnopenedScriptFailure(patchPath, scriptPath,
                                                           "this chat has it open under a different Local file"));
  }
  // The text compared is the one from before the patch: a file holding "a\nchanged\n" against a
  // baseline of "a\nb\n" is refused.
  if (stripNewScriptPlaceholder(currentText, record.baseline).first != record.baseline) {
    return base::fail(codexApplyPatchUnopenedScriptFailure(
        patchPath, scriptPath, "the local copy no longer matches the last version read from Studio"));
  }
  // The type recorded with the baseline wins; the one inferred from the file's path only fills a
  // blank.
  std::string type = base::trimSpaceCopy(record.scriptType);
  if (type.empty()) type = base::trimSpaceCopy(inferred.scriptType);
  codexMirrorGateResult out;
  out.adoption = codexMirrorAdoption{scriptPath, {}};
  out.adoption->mapping.LocalPath = file;
  out.adoption->mapping.OriginalContent = record.baseline;
  out.adoption->mapping.ScriptType = type;
  out.adoption->mapping.Adopted = true;
  out.note = " (opened " + scriptPath +
             " for this chat; save it with kavrino_sourcecontrol_commitscript, or it is saved automatically at the end "
             "of the turn)";
  return out;
}

void applyMirrorAdoption(const std::optional<codexMirrorAdoption>& adoption, const std::string& sessionID) {
  if (!adoption || base::trimSpace(sessionID).empty()) return;
  std::string path = canonicalizeStudioPath(adoption->scriptPath);
  // Stores only when the chat has no mapping at the path: another task may have opened
  // the script meanwhile, and its mapping and markers stay.
  if (addMissingScriptMappings(sessionID, {{path, adoption->mapping}}) == 0) return;
  // Reached only when this call stored the mapping, so a script opened by another task is not
  // marked as adopted.
  recordScriptAdoption(sessionID, path, adoption->mapping);
  KLOG("[CODEX][APPLY-PATCH] adopted unopened mirror script path={} session={}", base::goQuote(path), sessionID);
}

}  // namespace kavrino::sourcecontrol
