// Fuzz target for the desktop message path as the read loop runs it: one parse, the log
// form, the decode. Aborts when an invariant breaks: the parse agrees with the JSON
// library's own parser on every text that library accepts (the one parse moves strings
// instead of copying them and must build the same value), the log form stays within its
// cap, and nothing escapes as an exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/ws_log.h"
#include "internal/desktopwire/messages.h"

namespace {

using namespace kavrino;

[[noreturn]] void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "desktop message fuzz invariant broken: %.*s: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(std::min<size_t>(detail.size(), 400)), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto frame = desktop::parseDesktopFrame(std::string(text));
    // The cut text plus its note "...[cut, N bytes]".
    if (frame.forLog.size() > desktop::kLoggedFrameMax + 40) broken("log form over its cap", frame.forLog);

    bool libraryParsed = false;
    base::Json reference;
    try {
      reference = base::Json::parse(text);
      libraryParsed = true;
    } catch (const std::exception&) {
    }
    if (libraryParsed) {
      if (!frame.value) {
        if (frame.value.error().text().find("exceeded max depth") == std::string::npos) {
          broken("parse refused what the library accepts", frame.value.error().text());
        }
      } else if (*frame.value != reference) {
        broken("parse built another value than the library", text);
      }
    }
    if (frame.value) {
      auto req = desktopwire::decodeInferenceRequestValue(*frame.value);
      auto again = desktopwire::decodeInferenceRequest(text);
      if (req.has_value() != again.has_value()) broken("decode of the value and of the text disagree", text);
    }
  } catch (const std::exception& e) {
    broken("exception", e.what());
  }
  return 0;
}
