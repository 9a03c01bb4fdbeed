// Records of the turn-end save of a Codex turn: the pending script edits it collects,
// and the outcome of committing them. Plain values, no behaviour.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavrino::sourcecontrol {

// Why a script was not saved: "conflict", "transient", "other", "not_sent",
// "unconfirmed" or "removed".
using codexAutoCommitFailureKind = std::string;

// One script edit that Studio has not received yet.
struct codexUncommittedScriptChange {
  std::string ScriptPath;
  std::string LocalPath;
  std::string ScriptType;
  std::string BaselineContent;
  std::string EditedContent;
  std::string LastLocalDiffContent;
  bool FromMirror = false;  // found in a place mirror, not among the chat's mappings
  std::string PlaceID;
  codexAutoCommitFailureKind BlockedKind;  // non-empty: must not be sent
  std::string BlockedReason;
  bool Adopted = false;
  bool PlaceGuard = false;  // verify the open place before committing

  bool operator==(const codexUncommittedScriptChange&) const = default;
};

struct codexTurnEndSnapshot {
  std::vector<codexUncommittedScriptChange> changes;
  bool incomplete = false;
};

struct codexAutoCommitFailure {
  std::string ScriptPath;
  std::string Err;
  codexAutoCommitFailureKind Kind;
  std::string Reason;

  bool operator==(const codexAutoCommitFailure&) const = default;
};

struct codexAutoCommitResult {
  std::vector<std::string> Saved;
  std::vector<codexAutoCommitFailure> Failures;
  std::vector<std::string> Removed;
  // The edited text of every failed script; absent when nothing failed.
  std::optional<std::map<std::string, std::string>> EditedByPath;
  bool ScanIncomplete = false;
  bool NotChecked = false;
};

}  // namespace kavrino::sourcecontrol
