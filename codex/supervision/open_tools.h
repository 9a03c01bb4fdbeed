// Open tool items of one run of the Codex turn loop. The engine does not always report
// the end of a long tool item, so an item stops counting once the model has clearly
// moved past the response that started it; the silence budgets read these counts.
//
// Threading: no lock; used only on the turn loop's task.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavrino::codex::supervision {

struct codexOpenToolItem {
  std::string thread;
  int64_t response = 0;     // completed responses of the thread when the item started
  bool inResponse = false;  // ends together with its response
};

class codexOpenToolTracker {
 public:
  void started(const std::string& thread, const std::string& itemID, const base::Json& item);
  void completed(const std::string& itemID) { items_.erase(itemID); }
  void observe(std::string_view method, const std::string& thread, const base::Json& params);
  int open() const { return openOn(""); }
  // An empty thread counts every thread.
  int openOn(const std::string& thread) const;

 private:
  static int64_t get(const std::map<std::string, int64_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  std::map<std::string, codexOpenToolItem> items_;
  std::map<std::string, int64_t> responses_;
  std::map<std::string, int64_t> streamed_;
  std::map<std::string, std::set<int64_t>> errored_;
};

// File and script changes and web searches end with their response.
bool codexItemEndsWithItsResponse(const base::Json& item);

}  // namespace kavrino::codex::supervision
