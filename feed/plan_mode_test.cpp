/*
 * Tests the path from an agent's tool call to the desktop message, and from the user's answer back
 * to the agent. The fixture replaces both process writers with recorders, collects stream messages
 * in a vector and points the home folder at a temporary one, so no agent has to run. Tests feed
 * raw tool input or set a pending id directly, then check the messages, the writes and what the
 * session still waits for. Hooks and the environment switch are process-wide, so setup installs
 * them and teardown removes them around each test.
 */
#include "feed/plan_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "feed/plan_answers.h"
#include "session/session.h"

namespace kavrino::feed {
namespace plan_mode_test {

namespace fs = std::filesystem;
using nlohmann::json;

// One tool result that the code under test wrote to the agent, kept in the order of writing.
struct ToolResult {
  std::string id, content;
  bool isError;
};

// A session whose Claude process writes are recorded, with a home folder of its own.
class PlanMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/feed-plan-XXXXXX";
    root = mkdtemp(tmpl);
    home = root + "/home";
    project = root + "/project";
    fs::create_directories(home);
    fs::create_directories(project);
    // Keeps code under test away from the real home folder, whose recent plan files could
    // otherwise turn up as fallback text.
    setPlanHomeDirForTesting([h = home] { return h; });
    session = session::NewClaudeSession("", project);
    // The recorder holds this, so it must be uninstalled before the fixture is destroyed.
    setSendPersistentToolResult([this](session::ClaudeSession& s, const std::string& id, const std::string& content, bool isError)
                                    -> base::Status {
      // A simulated failure returns before anything is recorded, so results and prompts hold only
      // writes that succeeded.
      if (!writeError.empty()) return base::fail(writeError);
      results.push_back({id, content, isError});
      // Both lookups take planModeMu, so this recorder also depends on the caller having released
      // that lock before it writes.
      pendingWhenWritten.push_back(!getPendingPlanModeToolUseID(s).empty() || isAwaitingAskUserAnswer(s));
      return {};
    });
    setSendPersistentPrompt([this](session::ClaudeSession& s, const std::string& text) -> base::Status {
      if (!writeError.empty()) return base::fail(writeError);
      prompts.push_back(text);
      pendingWhenWritten.push_back(!getPendingPlanModeToolUseID(s).empty() || isAwaitingAskUserAnswer(s));
      return {};
    });
    base::env::set("KAVRINO_ENABLE_PLAN_MODE", "1");
    callback = [this](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); };
  }
  // Null senders bring back the state in which writes fail, and a null home hook brings back the
  // platform's lookup. Later tests in the process would otherwise call into a destroyed fixture.
  void TearDown() override {
    setSendPersistentToolResult(nullptr);
    setSendPersistentPrompt(nullptr);
    setPlanHomeDirForTesting(nullptr);
    base::env::unset("KAVRINO_ENABLE_PLAN_MODE");
    fs::remove_all(root);
  }
  // Creates the parent folders first, since ofstream does not. An existing file is overwritten.
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // at() throws for a missing message, so a wrong index fails the test instead of reading past the
  // vector.
  std::string planTextOf(size_t i) { return json::parse(sent.at(i).Content)["plan_text"]; }
  // The default id is the same on each call, so a second call in one test counts as a repeat
  // unless it passes another id.
  bool exitPlan(std::string_view input, std::string_view id = "t1") {
    return emitInteractiveToolUse(*session, "ExitPlanMode", id, input, callback);
  }

  std::string root, home, project;
  session::ClaudeSessionPtr session;
  session::StreamCallback callback;
  std::vector<desktopwire::StreamMessage> sent;
  std::vector<ToolResult> results;
  std::vector<std::string> prompts;
  // While this is not empty, both senders fail with it as their error text.
  std::string writeError;
  // Per write: whether a question or plan was still pending when the child could read it.
  std::vector<bool> pendingWhenWritten;
};

// The value changes inside one process, so a cached switch would fail here. "2" and "enable" show
// that only the listed words turn the mode on, not just any value.
TEST_F(PlanMode, SwitchReadsEnvironmentEveryTime) {
  for (auto [value, on] : std::vector<std::pair<std::string, bool>>{
           {" YES ", true}, {"enabled", true}, {"On", true}, {"2", false}, {"enable", false}, {"", false}}) {
    base::env::set("KAVRINO_ENABLE_PLAN_MODE", value);
    EXPECT_EQ(isPlanModeEnabled(), on) << value;
  }
  base::env::unset("KAVRINO_ENABLE_PLAN_MODE");
  EXPECT_FALSE(isPlanModeEnabled());
  EXPECT_EQ(normalizeInteractiveToolName(" mcp__x__Exit_Plan_Mode "), "ExitPlanMode");
  // A name that merely resembles a known tool loses its prefix but is not mapped to ExitPlanMode.
  EXPECT_EQ(normalizeInteractiveToolName("mcp__x__exitplan"), "exitplan");
}

TEST_F(PlanMode, ExitPlanModeSurfacesOnceWithFullInput) {
  EXPECT_FALSE(emitInteractiveToolUse(*session, "mcp__kavrino__exitplan", "t0", R"({"plan":"x"})", callback));
  // Empty input must not use up the id t1, or the full call below would be taken for a repeat.
  EXPECT_FALSE(exitPlan("{}"));
  EXPECT_TRUE(sent.empty());
  // Quotes, a newline, a tab, backslashes and a control character all need escaping in JSON, so an
  // equal text after parsing shows that the plan went through unchanged.
  std::string plan = "Step \"one\"\n\tpath C:\\x\n\x01 done";
  EXPECT_TRUE(emitInteractiveToolUse(*session, "mcp__srv__exit_plan_mode", "t1", json({{"plan", plan}}).dump(), callback));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Type, "plan_mode_exit");
  EXPECT_TRUE(sent[0].ToolUseID.empty());
  EXPECT_EQ(planTextOf(0), plan);
  EXPECT_EQ(sent[1].Type, "agent_text");
  EXPECT_EQ(sent[1].Content, R"({"text":"Exited plan mode. Plan ready for review."})");
  EXPECT_EQ(getPendingPlanModeTool(*session), (std::pair<std::string, std::string>{"ExitPlanMode", "t1"}));
  // The same id with another plan is reported as handled, but the message count stays at two.
  EXPECT_TRUE(exitPlan(R"({"plan":"again"})"));
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(emitInteractiveToolUse(*session, "ExitPlanMode", "t9", R"({"plan":"x"})", nullptr));

  // Entering plan mode needs no arguments, so empty input is accepted here, unlike for
  // ExitPlanMode.
  EXPECT_TRUE(emitInteractiveToolUse(*session, "EnterPlanMode", "t2", "", callback));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].Type, "plan_mode_enter");
  EXPECT_TRUE(sent[2].Content.empty());
  EXPECT_EQ(sent[3].Content, R"({"text":"Entered plan mode."})");
  EXPECT_EQ(getPendingPlanModeToolUseID(*session), "t2");
  // t2 has taken the single slot from t1, so an answer to t1 must leave it alone.
  EXPECT_FALSE(clearPendingPlanModeToolIfMatches(*session, "t1"));
  EXPECT_TRUE(clearPendingPlanModeToolIfMatches(*session, "t2"));
}

TEST_F(PlanMode, PlanTextSources) {
  // A plan that is an object is shown as JSON with two-space indentation. The expected text has
  // steps before goal, as in the input, so key order is kept.
  exitPlan(R"({"plan":{"steps":["a","b"],"goal":"g"}})", "o");
  EXPECT_EQ(planTextOf(0), "{\n  \"steps\": [\n    \"a\",\n    \"b\"\n  ],\n  \"goal\": \"g\"\n}");

  write(home + "/plans/p.md", "  # From home  \n");
  write(project + "/docs/rel.md", "relative plan");
  EXPECT_EQ(extractPlanText(R"({"plan_file_path":"~/plans/p.md"})", project), "# From home");
  // The path key is nested and in mixed case, which covers both the search at depth and the
  // comparison in lower case.
  EXPECT_EQ(extractPlanText(R"({"meta":{"Plan_Path":"$HOME/plans/p.md"}})", project), "# From home");
  EXPECT_EQ(extractPlanText(R"({"plan_file":"${HOME}/plans/p.md"})", project), "# From home");
  EXPECT_EQ(extractPlanText(R"({"path":"docs/rel.md"})", project), "relative plan");
  // A blank plan does not end the search; the text inside the array is found next.
  EXPECT_EQ(extractPlanText(R"({"plan":"  ","details":[{"markdown":"deep"}]})", project), "deep");
  // The temporary home has no plans folder, so the fixed sentence is all that remains.
  EXPECT_EQ(extractPlanText("{}", project), "Plan is ready.");
  EXPECT_EQ(extractPlanText("not json", project), "Plan is ready.");
}

TEST_F(PlanMode, PlanFilePathExpandsOnlyTheHomeFolder) {
  write(home + "/plans/p.md", "home plan");
  // The variable points to a folder that does hold p.md. Had it been expanded, the reads below
  // would return "home plan" instead of an empty text.
  base::env::set("PLAN_SECRET_DIR", home + "/plans");
  testing::internal::CaptureStdout();
  std::string text = readPlanTextFromPath("$PLAN_SECRET_DIR/p.md", project);
  std::string braced = readPlanTextFromPath("${PLAN_SECRET_DIR}/p.md", project);
  // This path is expanded but the file does not exist, so the error concerns a path inside home.
  // The log must still show $HOME as written.
  std::string missing = readPlanTextFromPath("$HOME/plans/none.md", project);
  std::string logged = testing::internal::GetCapturedStdout();
  base::env::unset("PLAN_SECRET_DIR");
  EXPECT_EQ(text, "");
  EXPECT_EQ(braced, "");
  EXPECT_EQ(missing, "");
  EXPECT_NE(logged.find("[PLAN_MODE] Failed to read plan file $PLAN_SECRET_DIR/p.md: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("[PLAN_MODE] Failed to read plan file $HOME/plans/none.md: "), std::string::npos) << logged;
  // The expanded home path must not appear anywhere in the captured output.
  EXPECT_EQ(logged.find(home), std::string::npos) << logged;
  // The W continues the variable name, so this is not $HOME followed by WORK.
  EXPECT_EQ(readPlanTextFromPath("$HOMEWORK/p.md", project), "");
  // A lone tilde becomes the home folder itself, which is a directory and gives no text.
  EXPECT_EQ(readPlanTextFromPath("~", project), "");
}

TEST_F(PlanMode, RecentPlanFileFallback) {
  std::string old = home + "/.claude/plans/a-old.md";
  write(old, "old plan");
  // One hour is twice the limit of 1800 seconds. utimes takes the access time first and the
  // modification time second; the modification time decides here.
  struct timeval times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimes(old.c_str(), times), 0);
  EXPECT_EQ(readLatestClaudePlanFile(), "");
  write(home + "/.claude/plans/b-new.MD", "  new plan ");
  // Made after the plan file and named like one, so it would win by time if folders were not
  // passed over.
  fs::create_directories(home + "/.claude/plans/c-dir.md");
  EXPECT_EQ(readLatestClaudePlanFile(), "new plan");
  // A named file that cannot be read falls through to the recent plan file, not to the fixed
  // sentence.
  EXPECT_EQ(extractPlanText(R"({"plan_file_path":"missing.md"})", project), "new plan");
}

TEST_F(PlanMode, AskUserQuestion) {
  // These three calls share q1 with the valid one below, which succeeds only because a rejected
  // question list does not mark the id as seen.
  EXPECT_FALSE(emitInteractiveToolUse(*session, "AskUserQuestion", "q1", R"({"questions":[]})", callback));
  EXPECT_FALSE(emitInteractiveToolUse(*session, "AskUserQuestion", "q1", R"({"questions":null})", callback));
  EXPECT_FALSE(emitInteractiveToolUse(*session, "AskUserQuestion", "q1", R"({"questions":["x"]})", callback));
  EXPECT_TRUE(sent.empty());
  // The weight 1.50 would come out as 1.5 if the questions were parsed and printed again, so the
  // exact comparison below shows that the raw text is passed on.
  std::string questions = R"([{"question":"Size?","weight":1.50,"options":[{"label":"Big"}]}])";
  EXPECT_TRUE(emitInteractiveToolUse(*session, "ask_user_question", "q1", R"({"questions": )" + questions + "}", callback));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "ask_user_question");
  EXPECT_EQ(sent[0].ToolUseID, "q1");
  EXPECT_EQ(sent[0].Content, R"({"questions":)" + questions + "}");
  EXPECT_TRUE(isAwaitingAskUserAnswer(*session));
  resetInteractiveToolTracking(*session);
  EXPECT_FALSE(isAwaitingAskUserAnswer(*session));
}

TEST_F(PlanMode, DisabledToolsAreRefused) {
  base::env::set("KAVRINO_ENABLE_PLAN_MODE", "0");
  EXPECT_TRUE(emitInteractiveToolUse(*session, "AskUserQuestion", "q1", R"({"questions":[{}]})", callback));
  // Handled like the call above, but with no id there is nothing to answer, so just one result is
  // recorded.
  EXPECT_TRUE(emitInteractiveToolUse(*session, "EnterPlanMode", "", "{}", callback));
  EXPECT_TRUE(sent.empty());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, "q1");
  EXPECT_FALSE(results[0].isError);
  EXPECT_EQ(results[0].content,
            R"({"action":"reject","feedback":"Plan mode is disabled. Continue directly without using plan mode."})");
  // Even when the refusal cannot be delivered the call counts as handled; the failure appears only
  // in the log.
  writeError = "persistent stdin closed before write";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(emitInteractiveToolUse(*session, "ExitPlanMode", "t1", R"({"plan":"p"})", callback));
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[PLAN_MODE] Failed to answer disabled plan-mode tool (tool_use_id=t1): persistent stdin closed before write"),
            std::string::npos);
}

TEST_F(PlanMode, NativeTaskReview) {
  // The middle entry has a blank title and is dropped, so this call adds two tasks.
  EXPECT_TRUE(captureNativePlanToolUse(*session, "TodoWrite", "w1",
                                       R"({"todos":[{"content":"Build map","description":"terrain"},{"title":" "},{"task":"Test"}]})"));
  // w1 was already captured, so this returns true but "dup" must not appear in the review.
  EXPECT_TRUE(captureNativePlanToolUse(*session, "TodoWrite", "w1", R"({"todos":[{"content":"dup"}]})"));
  EXPECT_TRUE(captureNativePlanToolUse(*session, "mcp__x__task-create", "", R"({"name":"Ship","details":"v1"})"));
  EXPECT_TRUE(captureNativePlanToolUse(*session, "todo_write", "", R"({"tasks":[{"details":"only details"}]})"));
  EXPECT_FALSE(captureNativePlanToolUse(*session, "TodoWrite", "w3", R"({"todos":"x"})"));
  EXPECT_FALSE(captureNativePlanToolUse(*session, "Write", "w4", R"({"todos":[{"content":"x"}]})"));

  EXPECT_TRUE(flushNativePlanReview(*session, callback));
  ASSERT_EQ(sent.size(), 1u);
  // Four tasks from three calls, numbered through without a gap. The last one has only a
  // description, which stands alone without a dash.
  EXPECT_EQ(planTextOf(0), "1. Build map \u2014 terrain\n2. Test\n3. Ship \u2014 v1\n4. only details");
  auto [name, id] = getPendingPlanModeTool(*session);
  EXPECT_EQ(name, "NativePlanReview");
  EXPECT_TRUE(id.starts_with("native_plan_"));
  // Nothing new was captured since the first review, so there is nothing to offer again.
  EXPECT_FALSE(flushNativePlanReview(*session, callback));

  base::env::set("KAVRINO_ENABLE_PLAN_MODE", "off");
  EXPECT_FALSE(captureNativePlanToolUse(*session, "TodoWrite", "w9", R"({"todos":[{"content":"x"}]})"));
  // A flush with the mode off sends nothing but still clears the review that was pending.
  EXPECT_FALSE(flushNativePlanReview(*session, callback));
  EXPECT_EQ(getPendingPlanModeToolUseID(*session), "");
}

TEST_F(PlanMode, AnswerPrompt) {
  // The blank question is dropped, the blank answer becomes "(no answer)", names are trimmed, and
  // A comes before b although b is given first.
  EXPECT_EQ(buildAskUserAnswerContinuationPrompt({{"b", "x"}, {" A ", " "}, {"  ", "dropped"}}),
            "Use these planning answers:\n- A: (no answer)\n- b: x\n"
            "Proceed with execution. Do not re-ask the same questions unless absolutely required.");
  EXPECT_EQ(buildAskUserAnswerContinuationPrompt({}),
            "The user did not provide answers to the planning questions. Continue using your best assumptions and proceed.");
  // A map whose only question is blank is not treated as empty: the heading stays, with no lines
  // under it.
  EXPECT_EQ(buildAskUserAnswerContinuationPrompt({{" ", "x"}}),
            "Use these planning answers:\nProceed with execution. Do not re-ask the same questions unless absolutely required.");
}

TEST_F(PlanMode, ClaudeAskUserAnswers) {
  EXPECT_EQ(submitAskUserAnswer(*session, "", {}).error().text(), "missing tool_use_id for ask_user_answer");
  setPendingAskQuestionTool(*session, "q1");
  // After a failed write the question must be pending again, so that the user's answer can be sent
  // once more with the same id.
  writeError = "persistent stdin closed before write";
  EXPECT_EQ(submitAskUserAnswer(*session, "q1", {}).error().text(), "persistent stdin closed before write");
  EXPECT_TRUE(isAwaitingAskUserAnswer(*session));
  writeError.clear();
  EXPECT_TRUE(submitAskUserAnswer(*session, "q1", {}));
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].starts_with("The user did not provide answers"));
  EXPECT_TRUE(wasAskQuestionAnswered(*session, "q1"));
  EXPECT_FALSE(isAwaitingAskUserAnswer(*session));
  testing::internal::CaptureStdout();
  // A second answer to q1 and an answer to the unknown q2 both succeed without writing. Only the
  // log tells them apart.
  EXPECT_TRUE(submitAskUserAnswer(*session, "q1", {{"a", "b"}}));
  EXPECT_TRUE(submitAskUserAnswer(*session, "q2", {}));
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("[PLAN_MODE] Ignoring duplicate ask_user_answer for tool_use_id=q1"), std::string::npos);
  EXPECT_NE(logged.find("[PLAN_MODE] Ignoring stale ask_user_answer for unknown tool_use_id=q2"), std::string::npos);
  EXPECT_EQ(prompts.size(), 1u);
}

TEST_F(PlanMode, AnAnswerIsNoLongerPendingOnceTheChildCanReadIt) {
  // The child may act on an answer and end its turn before the write returns; its result
  // must not find the question or the plan still waiting.
  setPendingAskQuestionTool(*session, "q1");
  EXPECT_TRUE(submitAskUserAnswer(*session, "q1", {{"Roof", "Blue"}}));
  setPendingPlanModeTool(*session, "ExitPlanMode", "t1");
  EXPECT_TRUE(submitPlanModeResponse(*session, "approve", ""));
  // One entry per write: the question is answered through a prompt and the plan through a tool
  // result, so both recorders are covered.
  EXPECT_EQ(pendingWhenWritten, (std::vector<bool>{false, false}));
}

TEST_F(PlanMode, CodexAskUserAnswers) {
  setPendingAskQuestionTool(*session, "q1");
  auto first = buildCodexAskUserAnswerPrompt(*session, "q1", {{"Color", "red"}});
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->skip);
  EXPECT_EQ(first->prompt,
            "Use these planning answers:\n- Color: red\nProceed with execution. Do not re-ask the same questions unless "
            "absolutely required.");
  // The first call used up the question, so the repeat succeeds with skip set and the caller has
  // nothing to send.
  auto again = buildCodexAskUserAnswerPrompt(*session, "q1", {{"Color", "red"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->skip);
  EXPECT_FALSE(buildCodexAskUserAnswerPrompt(*session, "", {}));
}

TEST_F(PlanMode, ClaudePlanResponses) {
  base::env::set("KAVRINO_ENABLE_PLAN_MODE", "no");
  setPendingPlanModeTool(*session, "ExitPlanMode", "t1");
  // With the mode off even an unknown action is accepted, and the pending decision is cleared.
  EXPECT_TRUE(submitPlanModeResponse(*session, "whatever", ""));
  EXPECT_EQ(getPendingPlanModeToolUseID(*session), "");

  base::env::set("KAVRINO_ENABLE_PLAN_MODE", "true");
  // Actions are compared with their letter case, so "Approve" is an error and is quoted in the
  // message.
  EXPECT_EQ(submitPlanModeResponse(*session, "Approve", "").error().text(),
            R"(invalid plan_mode_response action: "Approve")");
  EXPECT_TRUE(submitPlanModeResponse(*session, "approve", ""));  // nothing pending: stale
  EXPECT_TRUE(results.empty());

  struct Case {
    std::string action, feedback, want;
  };
  // Blank feedback is left out of the payload, while other feedback is passed on with its spaces.
  for (const Case& c : std::vector<Case>{{"approve", "ignored?", R"({"action":"approve","feedback":"ignored?"})"},
                                         {"approve", "", R"({"action":"approve"})"},
                                         {"reject", "   ", R"({"action":"reject"})"},
                                         {"reject", "  more tests  ", R"({"action":"reject","feedback":"  more tests  "})"}}) {
    results.clear();
    setPendingPlanModeTool(*session, "ExitPlanMode", "t1");
    EXPECT_TRUE(submitPlanModeResponse(*session, c.action, c.feedback));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, "t1");
    EXPECT_EQ(results[0].content, c.want);
    EXPECT_FALSE(results[0].isError);
    EXPECT_EQ(getPendingPlanModeToolUseID(*session), "");
  }

  setPendingPlanModeTool(*session, "ExitPlanMode", "t1");
  // A failed write leaves t1 pending, so the same decision can be submitted again.
  writeError = "persistent stdin closed before write";
  EXPECT_FALSE(submitPlanModeResponse(*session, "approve", ""));
  EXPECT_EQ(getPendingPlanModeToolUseID(*session), "t1");
  writeError.clear();

  // A native review has no tool call behind its id, so the answer goes out as a prompt and not as
  // a tool result.
  setPendingPlanModeTool(*session, "NativePlanReview", "native_plan_1");
  EXPECT_TRUE(submitPlanModeResponse(*session, "reject", ""));
  EXPECT_EQ(prompts.back(),
            "The user rejected the plan and wants a revision. Revise the plan, then present the updated plan for review "
            "before implementation.");
  EXPECT_EQ(getPendingPlanModeToolUseID(*session), "");
}

TEST_F(PlanMode, CodexPlanResponses) {
  struct Case {
    std::string tool, action, feedback;
    bool skip;
    std::string prompt;
  };
  // Approving EnterPlanMode needs no prompt, so it is skipped, and the feedback given when
  // rejecting it does not appear. Feedback on the other two tools is trimmed before it goes into
  // the prompt: "  use tweens \n" becomes "use tweens".
  for (const Case& c : std::vector<Case>{
           {"EnterPlanMode", "approve", "", true, ""},
           {"EnterPlanMode", "reject", "x",
            false,
            "Skip the planning phase and continue directly with implementation. Do not request plan review again unless it "
            "becomes necessary."},
           {"ExitPlanMode", "approve", "", false,
            "The user approved the plan. Execute it now. Do not restate the full plan unless needed."},
           {"ExitPlanMode", "reject", " ", false,
            "The user rejected the plan and wants a revision. Revise the plan, then emit a new plan review marker when the "
            "updated plan is ready."},
           {"ExitPlanMode", "reject", "  use tweens \n", false,
            "The user rejected the plan and left this feedback:\nuse tweens\n\nRevise the plan to address that feedback, "
            "then emit a new plan review marker when the updated plan is ready."},
           {"NativePlanReview", "approve", "", false,
            "The user approved the plan. Execute it now. Do not restate the full plan unless needed."},
           {"NativePlanReview", "reject", "fb", false,
            "The user rejected the plan and left this feedback:\nfb\n\nRevise the plan to address that feedback, then "
            "present the updated plan for review before implementation."},
       }) {
    setPendingPlanModeTool(*session, c.tool, "id-1");
    auto r = buildCodexPlanModeResponsePrompt(*session, c.action, c.feedback);
    ASSERT_TRUE(r) << c.tool;
    EXPECT_EQ(r->skip, c.skip) << c.tool << " " << c.action;
    EXPECT_EQ(r->prompt, c.prompt) << c.tool << " " << c.action;
    EXPECT_EQ(getPendingPlanModeToolUseID(*session), "");
  }
  // An unknown tool name is an error, yet the slot is cleared, so the next response finds nothing
  // pending and is skipped.
  setPendingPlanModeTool(*session, "Mystery", "id-2");
  EXPECT_EQ(buildCodexPlanModeResponsePrompt(*session, "approve", "").error().text(), "unsupported pending plan tool: Mystery");
  EXPECT_EQ(getPendingPlanModeToolUseID(*session), "");
  EXPECT_TRUE(buildCodexPlanModeResponsePrompt(*session, "approve", "")->skip);
  // The action is checked even though nothing is pending.
  EXPECT_FALSE(buildCodexPlanModeResponsePrompt(*session, "maybe", ""));
}

}  // namespace
}  // namespace kavrino::feed
