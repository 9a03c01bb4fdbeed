#include "mcp/turn_state.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace kavrino::mcp {

CodexTurnState readCodexTurnState(std::string_view rawPath) {
  CodexTurnState st;
  std::string path(base::trimSpace(rawPath));
  if (path.empty()) return st;
  auto data = base::readFile(path, 1 << 20);
  if (!data || base::trimSpace(*data).empty()) return st;
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return st;
  // A member of the wrong type means the file is not of the turn-state form.
  auto text = [&](const char* name, std::string& out) {
    auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = base::trimSpaceCopy(it->get<std::string>());
    return true;
  };
  if (!text("managed_billing_turn_id", st.turnID) || !text("managed_billing_auth", st.auth)) return st;
  if (auto it = doc->find("message_index"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) return st;
    st.messageIndex = it->get<int64_t>();
  }
  st.ok = true;
  return st;
}

}  // namespace kavrino::mcp
