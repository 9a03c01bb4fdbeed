// libFuzzer target for the config.toml scanner (`make fuzz`): whatever the input, the
// scanner either refuses it or cuts it into entries that give the input back, and every
// key/value entry's key splits. Finds are kept as cases in extensions/toml_scanner_test.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extensions/toml_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = kavrino::extensions::scanTOMLEntries(text);
  if (!entries) return 0;
  std::string joined;
  for (const auto& e : *entries) {
    joined += e.text;
    if (e.kind == kavrino::extensions::tomlEntryKind::keyValue &&
        !kavrino::extensions::splitTOMLDottedKey(e.rawKey))
      std::abort();
  }
  if (joined != text) std::abort();
  for (const auto& e : *entries)
    if (e.kind == kavrino::extensions::tomlEntryKind::keyValue) {
      (void)kavrino::extensions::parseTOMLInlineTable(e.value, true);
      (void)kavrino::extensions::firstTOMLString(e.value);
    }
  return 0;
}
