/*
 * Serves environment reads and changes from one mutex-guarded list instead of the C library's
 * environ. The first call that reaches the list copies environ into it; a setenv() made after that
 * does not show here, nor does set() reach environ. Lookups and changes hold the lock for their
 * whole scan, and results are copies, so callers keep no reference into the list.
 */
#include "base/env.h"

#include <mutex>

#include "base/strings.h"

extern char** environ;

namespace kavrino::base::env {
namespace {

struct Store {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> entries;  // guarded by mu

  Store() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      // Splitting at the first '=' turns "A=b=c" into name A and value "b=c"; entries without a
      // name are dropped.
      if (eq == std::string_view::npos || eq == 0) continue;
      entries.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
};

// Never destroyed: detached threads may still read the environment while the process
// exits, after static destructors have run.
Store& store() {
  static Store* s = new Store();
  return *s;
}

}  // namespace

std::optional<std::string> lookup(std::string_view name) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  for (const auto& [k, v] : s.entries) {
    // A name that environ held twice has two entries: the first answers here and is the one set()
    // changes, while unset() removes both.
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string get(std::string_view name) { return lookup(name).value_or(""); }

std::string trimmed(std::string_view name) { return trimSpaceCopy(get(name)); }

void set(std::string_view name, std::string_view value) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  for (auto& [k, v] : s.entries) {
    if (k == name) {
      v = value;
      return;
    }
  }
  s.entries.emplace_back(std::string(name), std::string(value));
}

void unset(std::string_view name) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  std::erase_if(s.entries, [&](const auto& e) { return e.first == name; });
}

std::vector<std::string> environment() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  std::vector<std::string> out;
  out.reserve(s.entries.size());
  for (const auto& [k, v] : s.entries) out.push_back(k + "=" + v);
  return out;
}

}  // namespace kavrino::base::env
