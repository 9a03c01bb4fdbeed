// What a Codex turn's notification stream last showed, for the stall reports: the last
// method, item kind and scope, the counts, and how long ago items last moved.
//
// Threading: no lock; owned by the turn loop's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavrino::codex::supervision {

class codexStreamDiagnostics {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void setTurnStarted(TimePoint t) { turnStarted_ = t; }
  void observe(TimePoint now, std::string_view method, const base::Json& params, std::string_view scope);
  // {schema_version 1, last_method, last_item_type, last_event_scope, counts, ages}.
  base::Json snapshot(TimePoint now) const;

 private:
  TimePoint turnStarted_{};
  std::string lastMethod_;
  std::string lastItemType_;
  std::string lastEventScope_;
  TimePoint lastItemAt_{};
  TimePoint lastCompletedAt_{};
  int64_t notifications_ = 0;
  int64_t childNotifications_ = 0;
};

// The display name of an item kind ("commandExecution", ...), "unknown" for others.
std::string codexDiagnosticsItemTypeName(const base::Json& item);

}  // namespace kavrino::codex::supervision
