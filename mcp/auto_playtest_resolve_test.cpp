/*
 * Runs the preference lookup and the block decision against real files in a fresh temporary
 * folder, reached by pointing TMPDIR at it. A table pairs file content and fallback text with the
 * expected preference, source and refusal. Each row removes the file and sets or clears the
 * fallback itself, so rows do not depend on their order.
 */
#include "mcp/auto_playtest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"

namespace kavrino::mcp {
namespace auto_playtest_resolve_test {

TEST(PlaytestPreference, SourcesAndWhenAStartIsRefused) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/mcp-playtest-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto savedTmp = base::env::lookup("TMPDIR");
  base::env::set("TMPDIR", dir);
  // The slash, the space and the two-byte "é" become one '_' each.
  EXPECT_EQ(sessionAutoPlaytestPath("chat/1 é"), dir + "/kavrino-auto-playtest-chat_1__.json");

  struct Case {
    const char* file;      // session file content, or null for none
    const char* fallback;  // KAVRINO_AUTO_PLAYTEST_FALLBACK, or null for unset
    bool enabled;
    const char* source;
    bool blocked;
  };
  // The third row shows the file winning over a contrary fallback; the fourth shows unparsable
  // content falling through to a fallback whose spaces are trimmed.
  const Case cases[] = {
      {R"({"auto_playtest":false})", nullptr, false, "kavrino_desktop_session", true},
      {R"({"auto_playtest":false,"user_requested_playtest":true})", nullptr, false, "kavrino_desktop_session", false},
      {R"({"auto_playtest":true})", "false", true, "kavrino_desktop_session", false},
      {"not json", " false ", false, "kavrino_mcp_launch_fallback", true},
      {nullptr, "TRUE", true, "kavrino_mcp_launch_fallback", false},
      {nullptr, "maybe", false, "kavrino_safe_default", false},
      {nullptr, nullptr, false, "kavrino_safe_default", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(sessionAutoPlaytestPath("s1"));
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the lookup reads it.
    if (c.file) std::ofstream(sessionAutoPlaytestPath("s1")) << c.file;
    if (c.fallback) {
      base::env::set("KAVRINO_AUTO_PLAYTEST_FALLBACK", c.fallback);
    } else {
      base::env::unset("KAVRINO_AUTO_PLAYTEST_FALLBACK");
    }
    auto [enabled, source] = ResolveSessionAutoPlaytestPreference("s1");
    std::string what = std::string(c.file ? c.file : "no file") + " / " + (c.fallback ? c.fallback : "unset");
    EXPECT_EQ(enabled, c.enabled) << what;
    EXPECT_EQ(source, c.source) << what;
    EXPECT_EQ(sessionPlaytestStartBlocked("s1"), c.blocked) << what;
  }
  base::env::unset("KAVRINO_AUTO_PLAYTEST_FALLBACK");
  if (savedTmp) {
    base::env::set("TMPDIR", *savedTmp);
  } else {
    base::env::unset("TMPDIR");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavrino::mcp
