#include "codex/supervision/engine_errors.h"

#include "base/strings.h"

namespace kavrino::codex::supervision {

std::string codexMCPPhaseFromReason(std::string_view reason) {
  const std::string r = base::toLowerAscii(reason);
  if (r.find("tools/list") != std::string::npos) return "loading its tools";
  if (r.find("handshak") != std::string::npos || r.find("initialize") != std::string::npos) return "connecting";
  return "";
}

}  // namespace kavrino::codex::supervision
