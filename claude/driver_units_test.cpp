// Pure pieces of the persistent driver: the child environment, the launch line, the
// stdin lines and writes, release versions.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/json.h"
#include "claude/child_env.h"
#include "claude/persistent_process.h"
#include "claude/stdin_writer.h"
#include "claude/transcript.h"

namespace kavrino::claude {
namespace driver_units_test {

// Returns the value of the first entry called name, so a name listed twice shows its earlier
// value. The "=" in the compared prefix keeps a name from matching a longer one that starts the
// same, and "<absent>" tells a missing entry from one set to nothing.
std::string value(const EnvList& env, const std::string& name) {
  for (auto& e : env)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "<absent>";
}

TEST(ChildEnvTest, RuntimeEnvironment) {
  base::env::set("KAVRINO_CLAUDE_API_PROXY_URL", " http://127.0.0.1:9/proxy// ");
  base::env::set("CLAUDE_CODE_MAX_OUTPUT_TOKENS", "  32000 ");
  // Cleared so that values set on the machine running the test cannot replace the defaults
  // expected below, 600000 and 900000.
  base::env::unset("MCP_TOOL_TIMEOUT");
  base::env::unset("CLAUDE_STREAM_IDLE_TIMEOUT_MS");
  // ANTHROPIC_API_KEY is listed twice: if only the first were removed, value() would find
  // "sk-second" and the check would fail.
  EnvList in = {"ANTHROPIC_API_KEY=sk-inherited", "CLAUDECODE=1", "CLAUDE_CODE_ENTRYPOINT=cli",
                "CLAUDE_CODE_SKIP_PROMPT_HISTORY=1", "CLAUDE_CODE_CHILD_SESSION=1", "DISABLE_UPDATES=0",
                "CLAUDE_CODE_EFFORT_LEVEL=low", "CLAUDE_CODE_MAX_OUTPUT_TOKENS=5", "ANTHROPIC_BASE_URL=http://old",
                "ANTHROPIC_API_KEY=sk-second", "KEEP=me"};
  EnvList out = configureClaudeRuntimeEnv(in, "", true);
  EXPECT_EQ(value(out, "ANTHROPIC_API_KEY"), "<absent>");
  EXPECT_EQ(value(out, "CLAUDECODE"), "<absent>");
  EXPECT_EQ(value(out, "CLAUDE_CODE_ENTRYPOINT"), "<absent>");
  EXPECT_EQ(value(out, "CLAUDE_CODE_SKIP_PROMPT_HISTORY"), "<absent>");
  EXPECT_EQ(value(out, "CLAUDE_CODE_CHILD_SESSION"), "<absent>");
  EXPECT_EQ(value(out, "CLAUDE_CODE_FORCE_SESSION_PERSISTENCE"), "1");
  EXPECT_EQ(value(out, "DISABLE_AUTOUPDATER"), "1");
  EXPECT_EQ(value(out, "DISABLE_UPDATES"), "1");
  EXPECT_EQ(value(out, "ANTHROPIC_BASE_URL"), "http://127.0.0.1:9/proxy");
  EXPECT_EQ(value(out, "CLAUDE_CODE_EFFORT_LEVEL"), "low");  // no effort given: the inherited value stays
  // The process's own setting wins over the 5 in the inherited list.
  EXPECT_EQ(value(out, "CLAUDE_CODE_MAX_OUTPUT_TOKENS"), "32000");
  EXPECT_EQ(value(out, "MCP_TOOL_TIMEOUT"), "600000");
  EXPECT_EQ(value(out, "CLAUDE_STREAM_IDLE_TIMEOUT_MS"), "900000");
  EXPECT_EQ(value(out, "KEEP"), "me");

  // Without the proxy the inherited ANTHROPIC_BASE_URL goes too, although the proxy variable is
  // still set in the process. A given effort replaces the inherited "low".
  EnvList noProxy = configureClaudeRuntimeEnv(in, "max", false);
  EXPECT_EQ(value(noProxy, "ANTHROPIC_BASE_URL"), "<absent>");
  EXPECT_EQ(value(noProxy, "CLAUDE_CODE_EFFORT_LEVEL"), "max");
  // The environment belongs to the whole test process, so what was set above would otherwise reach
  // later tests.
  base::env::unset("KAVRINO_CLAUDE_API_PROXY_URL");
  base::env::unset("CLAUDE_CODE_MAX_OUTPUT_TOKENS");
}

TEST(ChildEnvTest, LaunchLineRedactsPromptsAndShowsOnlyPresence) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The argument after --agents or --append-system-prompt is hidden, while a prompt file's path
  // stays readable. A flag at the end with no value is left as it is, and an empty argument still
  // gets its joining space, hence the trailing one in the last case.
  std::vector<Case> cases = {
      {{"--agents", "{\"a\":1}", "--model", "m"}, "--agents <redacted> --model m"},
      {{"--append-system-prompt", "secret prompt"}, "--append-system-prompt <redacted>"},
      {{"--system-prompt-file", "/tmp/p.txt"}, "--system-prompt-file /tmp/p.txt"},
      {{"--verbose", "--agents"}, "--verbose --agents"},
      {{"--setting-sources", ""}, "--setting-sources "},
  };
  for (auto& c : cases) EXPECT_EQ(redactClaudeLaunchArgs(c.args), c.want);
  // A variable that is present but empty counts as unset, as ANTHROPIC_API_KEY does here. The
  // token's text must not appear, only "set".
  EXPECT_EQ(claudeAuthEnvPresence({"HOME=/root", "ANTHROPIC_API_KEY=", "CLAUDE_CODE_OAUTH_TOKEN=tok"}),
            "CLAUDE_CONFIG_DIR=unset HOME=set USERPROFILE=unset CLAUDE_CODE_SKIP_PROMPT_HISTORY=unset "
            "CLAUDE_CODE_CHILD_SESSION=unset CLAUDE_CODE_OAUTH_TOKEN=set ANTHROPIC_API_KEY=unset "
            "ANTHROPIC_AUTH_TOKEN=unset");
}

TEST(StdinLinesTest, PromptAndToolResultShapes) {
  using desktopwire::PromptImage;
  // With neither text nor images the content is an empty string, not an empty array.
  EXPECT_EQ(base::dumpJsonSorted(buildPromptInputMessage("", {}, "sid")),
            R"({"message":{"content":"","role":"user"},"session_id":"sid","type":"user"})");
  std::vector<PromptImage> two = {{"image/png", "AAA", "/x.png"}, {"image/jpeg", "BBB", ""}};
  auto content = buildPromptMessageContent("look", two);
  // One text block, two images and the note make four. The second image has no path, so the note
  // names only /x.png.
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0]["text"], "look");
  EXPECT_EQ(content[1]["source"]["data"], "AAA");
  EXPECT_EQ(content[2]["source"]["media_type"], "image/jpeg");
  // The saved file is named in a note after the images.
  EXPECT_EQ(content[3]["text"],
            "The attached images are also saved as files, for Blender tools that need a file path: /x.png");
  // A prompt of nothing but white space gets no text block, which leaves two images and the note.
  auto blank = buildPromptMessageContent("  \n", two);
  ASSERT_EQ(blank.size(), 3u);
  EXPECT_EQ(blank[0]["type"], "image");
  // A successful result carries no is_error member at all; it is present only when the flag is
  // passed as true.
  EXPECT_EQ(base::dumpJsonSorted(buildToolResultInputMessage("tu1", "yes", false, "sid")),
            R"({"message":{"content":[{"content":"yes","tool_use_id":"tu1","type":"tool_result"}],"role":"user"},)"
            R"("session_id":"sid","type":"user"})");
  EXPECT_TRUE(buildToolResultInputMessage("tu1", "no", true, "sid")["message"]["content"][0]["is_error"].get<bool>());
}

TEST(StdinLinesTest, WriteAllCountsShortAndTrailingErrors) {
  // One scripted answer of the writer: the count it claims and whether an error comes with it.
  struct Step {
    long n;
    bool err;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    size_t wantWritten;
    bool wantErr;
  };
  // Each case writes 20 bytes. A count that came with an error is still added, so 10 and then a
  // failure reports 10. A zero, negative or too large count, such as 25 of 20, adds nothing and
  // becomes an error.
  std::vector<Case> cases = {
      {"whole at once", {{20, false}}, 20, false},
      {"in pieces", {{5, false}, {15, false}}, 20, false},
      {"10 of 20 then error", {{10, false}, {0, true}}, 10, true},
      {"all 20 with an error", {{20, true}}, 20, true},
      {"zero without error", {{0, false}}, 0, true},
      {"negative count", {{-1, false}}, 0, true},
      {"count past the rest", {{25, false}}, 0, true},
  };
  for (auto& c : cases) {
    size_t i = 0;
    ChildWriter w = [&](std::string_view) -> std::pair<long, std::optional<base::Error>> {
      // The last step repeats once the script runs out, so a loop that kept retrying after a zero
      // count would never end.
      Step s = c.steps[std::min(i++, c.steps.size() - 1)];
      return {s.n, s.err ? std::optional(base::Error("broken pipe")) : std::nullopt};
    };
    auto [n, err] = writeAllToClaudeStdinCount(w, std::string(20, 'x'));
    EXPECT_EQ(n, c.wantWritten) << c.name;
    EXPECT_EQ(err.has_value(), c.wantErr) << c.name;
  }
}

TEST(ReleaseVersionTest, ParseAndCompare) {
  struct Case {
    std::string a, b;
    int order;
    bool ok;
  };
  // A leading "v" and a missing third part are accepted, and a pre-release sorts before its
  // release. A lone "2", an empty text and plain words are no versions.
  std::vector<Case> cases = {
      {"2.1.300", "2.1.301", -1, true}, {"2.1.301", "2.1.301", 0, true}, {"2.1.346", "2.1.301", 1, true},
      {"v2.2", "2.1.301", 1, true},     {"2.1.301-beta", "2.1.301", -1, true}, {"", "2.1.301", 0, false},
      {"2", "2.1.301", 0, false},       {"abc", "2.1.301", 0, false},
  };
  for (auto& c : cases) {
    auto [order, ok] = compareCodexReleaseVersions(c.a, c.b);
    EXPECT_EQ(ok, c.ok) << c.a;
    if (ok) {
      // Only the sign of the order is compared, and only when both versions parsed.
      EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.order) << c.a;
    }
  }
}

TEST(ToolArgsTest, SourceControlToolsOnlyOutsideFileSync) {
  // The names share one comma-separated argument, so their number is the commas plus one. File
  // sync takes away 38 - 31 = 7 of them.
  auto count = [](const std::vector<std::string>& a) {
    return static_cast<int>(std::count(a[1].begin(), a[1].end(), ',')) + 1;
  };
  auto normal = claudeKavrinoToolArgs(false), synced = claudeKavrinoToolArgs(true);
  EXPECT_EQ(normal[0], "--allowedTools");
  EXPECT_EQ(count(normal), 38);
  EXPECT_EQ(count(synced), 31);
  EXPECT_EQ(synced[1].find("sourcecontrol"), std::string::npos);
}

}  // namespace
}  // namespace kavrino::claude
