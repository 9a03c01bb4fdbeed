/*
 * Keeps the hooks in force in one atomic slot: readers hold an immutable snapshot, and setting new
 * hooks swaps the pointer without changing what they hold.
 */
#include "claude/interpreter_hooks.h"

#include <atomic>

namespace kavrino::claude {
namespace {

std::atomic<std::shared_ptr<const InterpreterHooks>>& hooksSlot() {
  static std::atomic<std::shared_ptr<const InterpreterHooks>> slot{std::make_shared<const InterpreterHooks>()};
  return slot;
}

}  // namespace

std::shared_ptr<const InterpreterHooks> currentInterpreterHooks() { return hooksSlot().load(); }

void setInterpreterHooks(InterpreterHooks hooks) {
  hooksSlot().store(std::make_shared<const InterpreterHooks>(std::move(hooks)));
}

}  // namespace kavrino::claude
