/*
 * Checks how the system prompt is fetched, filtered, put together and cached, using a fake service
 * for the answers and a manual clock for the passing of time. The fixture resets the prompt caches
 * and the agent files before and after a test, so that one test's answers cannot reach the next.
 * The service tests pick an answer in a handler, call the builders or fetchers, then compare both
 * the text and the number of requests that arrived. The last two tests feed plain strings to the
 * text filters and need no service.
 */
#include "agentenv/system_prompt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "agentenv/agent_files.h"
#include "agentenv/prompt_fakes_test.h"

namespace kavrino::agentenv {
namespace system_prompt_test {

using namespace testing_support;

// The two middle lines hold the phrases that file-sync mode must drop, while the first and last
// must survive it. The file-sync test looks for each of them by its text.
const std::string kBase =
    "You are the service's assistant.\n"
    "Use CommitScript to save edits.\n"
    "You are connected to the user's Roblox Studio.\n"
    "Always answer briefly.";

// Builds the package body the service would send. "files" is made an object before the loop, so an
// empty map still gives "files":{} and not a missing key.
base::Json packageWith(const std::map<std::string, std::string>& files) {
  base::Json doc = base::Json::object();
  doc["version"] = "7";
  doc["files"] = base::Json::object();
  for (const auto& [k, v] : files) doc["files"][k] = v;
  return doc;
}

class SystemPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetPromptCachesForTesting();
    resetAgentFilesForTesting();
    base::setClockForTesting(&clock_);
  }
  void TearDown() override {
    // The process-wide clock is a raw pointer to this fixture's member, so it has to be put back
    // before the fixture is destroyed.
    base::setClockForTesting(nullptr);
    // Unset here and not at the end of the test that sets it, so plan mode is switched off again
    // however that test ends.
    base::env::unset("KAVRINO_ENABLE_PLAN_MODE");
    resetPromptCachesForTesting();
    resetAgentFilesForTesting();
  }

  // Serves kBase (or "codex base") and a package with the guide.
  void standardHandler(base::net::ResponseWriter& w, base::net::Request& r) {
    if (r.path == "/edge/system-prompt") {
      // The two providers get different texts, so the start of a built prompt shows which one was
      // asked for.
      reply(w, 200, r.queryValue("provider") == "codex" ? "codex base" : kBase);
    } else if (r.path == "/edge/package") {
      // The guide carries front matter so that a test can tell whether only its body reaches the
      // disk.
      reply(w, 200,
            base::dumpJson(packageWith({{".claude/skills/roblox-vfx/SKILL.md", "---\nname: vfx\n---\nVFX guide"}})));
    } else {
      reply(w, 404, "");
    }
  }

  ScopedTempDir tmp_;
  base::ManualClock clock_;
};

// Returns the position for order checks. A missing needle is reported here, because npos is the
// largest size_t and would still pass as the right-hand side of EXPECT_LT.
size_t at(const std::string& text, const std::string& needle) {
  size_t p = text.find(needle);
  EXPECT_NE(p, std::string::npos) << needle;
  return p;
}

TEST_F(SystemPromptTest, ClaudePromptHasBaseThenFixedSectionsInOrder) {
  FakeService svc([this](auto& w, auto& r) { standardHandler(w, r); });
  std::string p = BuildSystemPrompt(tmp_.path(), "kavrino_key1", "Be terse.");

  EXPECT_TRUE(p.starts_with(kBase)) << p.substr(0, 200);
  // The needles include the blank line before a heading and the line break after it, so the
  // separators between sections are checked along with the order.
  size_t blender = at(p, "\n\n## Blender, Parts, and the Toolbox\n");
  size_t blocked = at(p, "\n\n## Blocked steps\n");
  size_t editContext = at(p, "\n\n## Studio edit-context commands\n");
  size_t tools = at(p, "\n\n## Studio tools\n");
  size_t writing = at(p, "\n\n## Writing to Studio\n");
  size_t playtest = at(p, "\n\n## Playtest runner\n");
  size_t images = at(p, "\n\n## Showing images in the chat\n");
  size_t vfx = at(p, "\n\n## Visual effects\n");
  size_t custom = at(p, "\n\nCUSTOM INSTRUCTIONS FROM USER:\nBe terse.");
  EXPECT_LT(blender, blocked);
  EXPECT_LT(blocked, editContext);
  EXPECT_LT(editContext, tools);
  EXPECT_LT(tools, writing);
  EXPECT_LT(writing, playtest);
  EXPECT_LT(playtest, images);
  EXPECT_LT(images, vfx);
  EXPECT_LT(vfx, custom);
  EXPECT_TRUE(p.ends_with("Be terse."));
  // The guide was written from the package and its quoted path is in the section.
  std::string guide = tmp_ / "kavrino-vfx-guide/SKILL.md";
  EXPECT_NE(p.find("read \"" + guide + "\" and follow it"), std::string::npos);
  // The package text began with a front matter block; the file on disk must hold only what
  // followed it.
  EXPECT_EQ(readWhole(guide), "VFX guide");
  EXPECT_EQ(p.find("## Plan mode"), std::string::npos);
  for (const auto& a : svc.authorizations()) EXPECT_EQ(a, "Bearer kavrino_key1");
}

TEST_F(SystemPromptTest, FileSyncProjectsGetTheFilteredBaseAndNoWritingSection) {
  FakeService svc([this](auto& w, auto& r) { standardHandler(w, r); });
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    bool fileSync;
  };
  // Either a project file or a flag that is the JSON value true turns the mode on. The string
  // "yes" and a file that does not parse count as off and raise no error.
  std::vector<Case> cases = {
      {"rojo project", "game.project.json", "{}", true},
      {"file-sync flag", ".kavrino.json", R"({"hasFileSync":true})", true},
      {"flag off", ".kavrino.json", R"({"hasFileSync":false})", false},
      {"flag not a boolean", ".kavrino.json", R"({"hasFileSync":"yes"})", false},
      {"invalid json", ".kavrino.json", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, so the loop variable must stay a reference. The
    // second case gets "project-1", and separate folders keep one case's marker file out of the
    // next.
    std::string project = tmp_ / ("project-" + std::to_string(&c - cases.data()));
    std::filesystem::create_directories(project);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before isFileSyncMode looks at it.
    std::ofstream(project + "/" + c.file) << c.content;
    EXPECT_EQ(isFileSyncMode(project), c.fileSync);

    std::string p = BuildSystemPrompt(project, "kavrino_key1", "  ");
    // Comparing with the expected flag tests both directions at once: for "flag off" the prompt
    // must not start with the Rojo text, and the writing section below must be present.
    EXPECT_EQ(p.starts_with("You are editing local Lua files in a Rojo project"), c.fileSync);
    EXPECT_EQ(p.find("CommitScript") == std::string::npos, c.fileSync);
    EXPECT_EQ(p.find("connected to the user's Roblox Studio.\n") == std::string::npos, c.fileSync);
    EXPECT_EQ(p.find("## Writing to Studio") == std::string::npos, c.fileSync);
    for (const char* kept : {"You are the service's assistant.", "Always answer briefly.", "## Blender, Parts",
                             "## Studio edit-context commands", "## Studio tools", "## Playtest runner"})
      EXPECT_NE(p.find(kept), std::string::npos) << kept;
    // Custom instructions of only blanks are still appended.
    EXPECT_TRUE(p.ends_with("\n\nCUSTOM INSTRUCTIONS FROM USER:\n  "));
  }
}

TEST_F(SystemPromptTest, CodexInstructionsCarryPlanModeOnlyWhenSwitchedOn) {
  FakeService svc([this](auto& w, auto& r) { standardHandler(w, r); });
  std::string off = BuildCodexSystemPrompt("", "kavrino_key1", "");
  EXPECT_TRUE(off.starts_with("codex base\n\n## Blender, Parts, and the Toolbox\n"));
  EXPECT_EQ(off.find("## Plan mode"), std::string::npos);
  EXPECT_EQ(off.find("## Playtest runner"), std::string::npos);
  EXPECT_EQ(off.find("## Studio tools"), std::string::npos);
  EXPECT_LT(at(off, "## Blocked steps"), at(off, "## Showing images in the chat"));
  // An empty string adds no heading at all, unlike the string of blanks in the file-sync test.
  EXPECT_EQ(off.find("CUSTOM INSTRUCTIONS"), std::string::npos);

  // The blanks and the capital letter show that the value is matched without regard to either. The
  // switch is read on each build, so the same process gives a different prompt from here on.
  base::env::set("KAVRINO_ENABLE_PLAN_MODE", " Enabled ");
  std::string on = BuildCodexSystemPrompt("", "kavrino_key1", "");
  EXPECT_LT(at(on, "## Blocked steps"), at(on, "## Plan mode"));
  EXPECT_LT(at(on, "## Plan mode"), at(on, "## Showing images in the chat"));
  EXPECT_NE(on.find("KAVRINO_ASK_USER_QUESTION"), std::string::npos);

  auto targets = svc.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/edge/system-prompt?provider=codex"), targets.end());
}

TEST_F(SystemPromptTest, FailureGivesTheFallbackAndTheNextCallFetchesAgain) {
  std::atomic<int> status{500};
  FakeService svc([&](auto& w, auto&) { reply(w, status.load(), "served base"); });
  EXPECT_EQ(fetchSystemPromptForProvider("kavrino_a", ""), fallbackSystemPrompt());
  // Pins the length of the fallback text, so an edit to that text must be matched here.
  EXPECT_EQ(fallbackSystemPrompt().size(), 405u);
  EXPECT_EQ(fetchSystemPromptForProvider("kavrino_a", ""), fallbackSystemPrompt());
  // Two failures made two requests: the fallback is handed out but not kept as a cached answer.
  EXPECT_EQ(svc.count("/edge/system-prompt"), 2);

  status = 200;
  EXPECT_EQ(fetchSystemPromptForProvider("kavrino_a", ""), "served base");
  // Within the cache period another key and a differently spelled provider are served
  // from the cache; codex has its own entry.
  clock_.advance(std::chrono::seconds(599));
  // 599 seconds after the successful fetch the entry is still valid. A provider of blanks shares
  // the entry of the empty one, so the count stays at 3.
  EXPECT_EQ(fetchSystemPromptForProvider("kavrino_b", "  "), "served base");
  EXPECT_EQ(svc.count("/edge/system-prompt"), 3);
  // Trimmed and lowercased this is "codex", whose entry is still empty, hence the fourth request.
  EXPECT_EQ(fetchSystemPromptForProvider("kavrino_b", " CODEX "), "served base");
  EXPECT_EQ(svc.count("/edge/system-prompt"), 4);

  // 599 + 2 = 601 seconds have now passed since the default provider's entry was filled, so it is
  // stale and a fifth request follows.
  clock_.advance(std::chrono::seconds(2));
  EXPECT_EQ(fetchSystemPromptForProvider("kavrino_a", ""), "served base");
  EXPECT_EQ(svc.count("/edge/system-prompt"), 5);
}

TEST_F(SystemPromptTest, UnreachableServiceGivesTheFallback) {
  // Nothing is expected to listen on this local port, so the connection itself fails and no HTTP
  // status is involved.
  base::env::set("KAVRINO_EDGE_URL", "http://127.0.0.1:1/edge");
  EXPECT_EQ(fetchSystemPromptForProvider("kavrino_a", ""), fallbackSystemPrompt());
  auto pkg = FetchPackage("kavrino_a");
  ASSERT_FALSE(pkg);
  EXPECT_TRUE(pkg.error().text().starts_with("failed to fetch package: ")) << pkg.error().text();
  base::env::unset("KAVRINO_EDGE_URL");
}

TEST_F(SystemPromptTest, ConcurrentCallersShareOneFetch) {
  FakeService svc([](auto& w, auto& r) {
    // The delay keeps the first request open while the other threads arrive, so they have to join
    // a fetch in progress and not merely find a filled cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    reply(w, 200, r.path == "/edge/package" ? base::dumpJson(packageWith({})) : "shared base");
  });
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&, i] {
      // Each thread uses its own key, so the single request counted below also shows that the
      // shared fetch does not depend on the key.
      if (fetchSystemPromptForProvider("kavrino_" + std::to_string(i), "") == "shared base") same++;
      if (FetchPackage("kavrino_x")) same++;
    });
  }
  for (auto& t : threads) t.join();
  // Six threads with two successful calls each make 12.
  EXPECT_EQ(same.load(), 12);
  EXPECT_EQ(svc.count("/edge/system-prompt"), 1);
  EXPECT_EQ(svc.count("/edge/package"), 1);
}

TEST_F(SystemPromptTest, PackageErrorsAreReportedAndNotCached) {
  std::atomic<int> mode{0};
  FakeService svc([&](auto& w, auto&) {
    if (mode == 0) reply(w, 503, "");
    if (mode == 1) reply(w, 200, "not json");
    // Valid JSON, but a file's content is a number. One such value makes the whole package fail to
    // parse.
    if (mode == 2) reply(w, 200, R"({"version":"1","files":{"a":5}})");
    if (mode == 3) reply(w, 200, R"({"version":"1","files":{"a":"text"}})");
  });
  std::vector<std::string> want = {"package fetch returned 503", "failed to parse package: ",
                                   "failed to parse package: "};
  for (int i = 0; i < 3; i++) {
    mode = i;
    auto p = FetchPackage("kavrino_a");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text().starts_with(want[i])) << p.error().text();
  }
  mode = 3;
  auto p = FetchPackage("kavrino_a");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->files.at("a"), "text");
  // Three failures and one success each reached the service, so no error was served from a cache.
  EXPECT_EQ(svc.count("/edge/package"), 4);
}

TEST(FrontMatterTest, StripsOnlyAClosedBlock) {
  struct Case {
    std::string in, want;
  };
  // A closed block goes together with the blank lines after it, and the remaining CRLF breaks
  // become LF. Text without a closed block comes back byte for byte, with its CRLF breaks kept.
  std::vector<Case> cases = {
      {"---\nname: x\n---\n\nBody\n", "Body\n"},
      {"---\r\nname: x\r\n---\r\nBody\r\nline", "Body\nline"},
      {"---\nname: x\nBody without close", "---\nname: x\nBody without close"},
      {"---\r\nopen only\r\n", "---\r\nopen only\r\n"},
      {"No front matter\r\n", "No front matter\r\n"},
      {"---\nname: x\n---", ""},
      {"---\nname: x\n---\n\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripMarkdownFrontmatter(c.in), c.want) << c.in;
}

TEST(SourceControlFilterTest, DropsToolAndStudioLinesInAnyCase) {
  // Three of the five lines match and are dropped whole: "GREPSCRIPTS" in capitals, "Studio
  // Structure" and "MoveScript". The two others keep their order and line breaks.
  std::string out = filterSourcecontrolFromPrompt(
      "keep one\nuse GREPSCRIPTS here\nthe Studio Structure matters\nkeep two\nMoveScript it\n");
  EXPECT_TRUE(out.starts_with("You are editing local Lua files in a Rojo project"));
  EXPECT_TRUE(out.ends_with("instance, because you edit local files, not Studio.\n\nkeep one\nkeep two\n"));
}

}  // namespace
}  // namespace kavrino::agentenv
