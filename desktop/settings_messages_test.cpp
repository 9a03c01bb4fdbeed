/*
 * Runs discordModelLabel over a table of provider, model, given label and expected text. The rows
 * cover trimming, case, an empty model falling back to the provider's name, and unknown models
 * passing through unchanged.
 */
#include "desktop/settings_messages.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"

namespace kavrino::desktop {
namespace settings_messages_test {

TEST(DiscordModelLabel, Table) {
  struct Case {
    const char *provider, *model, *label, *want;
  };
  const Case cases[] = {
      {"claude", "claude-opus-4-7", "", "Claude Opus 4.7"},
      {"claude", " CLAUDE-OPUS-4-7 ", "", "Claude Opus 4.7"},
      {"claude", "opus[1m]", "", "Claude Opus 4.8"},
      {"codex", "gpt-5.6", "", "GPT-5.6 Sol"},
      {" Codex ", "", "", "Codex"},
      {"claude", "", "", "Claude"},
      {"", "", "", "Claude"},
      {"claude", "My-Custom_Model", "", "My-Custom_Model"},
      {"claude", "claude_opus_4_7", "", "claude_opus_4_7"},  // separators must match exactly
      {"claude", "claude-opus-4-7", "  Opus (fast)  ", "Opus (fast)"},
  };
  // The model is added to the failure message to point at the row, as the rows share one check.
  for (const auto& c : cases) EXPECT_EQ(discordModelLabel(c.provider, c.model, c.label), c.want) << c.model;
}

}  // namespace
}  // namespace kavrino::desktop
