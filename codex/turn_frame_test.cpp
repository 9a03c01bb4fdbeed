/*
 * Checks the frame decisions with tables of cases, each run through one pure function, so no
 * session or engine is needed. The tables cover trimming and blank input, the choice of thread,
 * the exact JSON of the start parameters, and the text and kind of errors. Most checks print the
 * case's name or prompt on failure, to show which row broke.
 */
#include "codex/turn_frame.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex/turn.h"

namespace kavrino::codex {
namespace turn_frame_test {

TEST(TurnFrame, PromptAndThread) {
  struct PromptCase {
    const char* prompt;
    bool images;
    const char* want;  // nullptr: refused
  };
  // Blank text is accepted only together with images: " \t" with an image becomes the stock
  // request, while "  " without one is refused.
  for (const PromptCase& c : std::vector<PromptCase>{
           {"  fix the door \n", false, "fix the door"},
           {"fix", true, "fix"},
           {" \t", true, "Please analyze the attached image(s)."},
           {"", false, nullptr},
           {"  ", false, nullptr},
       }) {
    auto r = codexFramePrompt(c.prompt, c.images);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line reads the value and must not run on a
      // failed result.
      ASSERT_TRUE(r) << c.prompt;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.prompt;
      EXPECT_EQ(r.error().text(), "prompt cannot be empty");
    }
  }

  struct ThreadCase {
    const char* name;
    bool took, parked;
    const char* sessionThread;
    bool reuseParked;
    const char* resume;
  };
  // The second row is the one to keep: the session names "t-parked", yet resume must be empty
  // because that thread was parked and not handed over. The last row shows that a handover without
  // an id falls back to a fresh thread.
  for (const ThreadCase& c : std::vector<ThreadCase>{
           {"parked thread handed over", true, true, "t-parked", true, "t-parked"},
           {"parked thread did not fit: a fresh one", false, true, "t-parked", false, ""},
           {"the chat's thread is resumed", false, false, "t-chat", false, "t-chat"},
           {"no thread yet", false, false, "", false, ""},
           {"handed over without a thread id", true, true, "", false, ""},
       }) {
    auto got = codexFrameThreadChoice(c.took, c.parked, c.sessionThread);
    EXPECT_EQ(got.reuseParked, c.reuseParked) << c.name;
    EXPECT_EQ(got.resume, c.resume) << c.name;
  }
}

TEST(TurnFrame, TurnStartParams) {
  const base::Json input = base::Json::parse(R"([{"type":"text","text":"hi"}])");
  struct Case {
    const char* name;
    codexTurnOptions opts;
    bool credits;
    const char* want;
  };
  codexTurnOptions all;
  // The stray spaces here and in "high " check that values are trimmed before they are sent.
  all.model = " gpt-5.5 ";
  all.serviceTier = "fast";
  all.reasoningLevel = "high ";
  // Holds a space, an empty string and a tab; each must leave its key out instead of sending an
  // empty value.
  codexTurnOptions blanks;
  blanks.model = " ";
  blanks.serviceTier = "";
  blanks.reasoningLevel = "\t";
  const Case cases[] = {
      {"every option",
       all,
       false,
       R"({"threadId":"t1","input":[{"type":"text","text":"hi"}],"model":"gpt-5.5","serviceTier":"fast","effort":"high","summary":"detailed"})"},
      {"credits: no summaries",
       all,
       true,
       R"({"threadId":"t1","input":[{"type":"text","text":"hi"}],"model":"gpt-5.5","serviceTier":"fast","effort":"high"})"},
      {"blank options are left out", blanks, true, R"({"threadId":"t1","input":[{"type":"text","text":"hi"}]})"},
  };
  // Compares the dumped text, so the order of the keys is checked as well as their values.
  for (const auto& c : cases) EXPECT_EQ(codexTurnStartParams("t1", input, c.opts, c.credits).dump(), c.want) << c.name;
}

TEST(TurnFrame, FailureTexts) {
  struct Case {
    const char* name;
    base::Error err;
    const char* stderrText;
    bool answered;
    std::string text, kind;
    bool stderrToLog;
  };
  const std::string ended(kCodexEngineEndedKind), refusal(kCodexGatewayRefusalKind);
  // The rows pair error kinds with stderr. An ordinary error takes "boom" into its text, while the
  // three kinds with a fixed sentence keep it and ask for the log instead. In the last row stderr
  // is empty, so nothing is logged even for silence, and only the kind changes to partial.
  const Case cases[] = {
      {"no stderr", base::Error("model overloaded", "k"), "", false, "model overloaded", "k", false},
      {"stderr joins the text", base::Error("model overloaded", "k"), "boom", false,
       "codex app-server failed: model overloaded (boom)", "k", false},
      {"silence keeps its sentence", base::Error(kCodexStreamSilenceText, "codex_stream_silence"), "boom", false,
       kCodexStreamSilenceText, "codex_stream_silence", true},
      {"engine ended keeps its sentence", base::Error(kCodexEngineEndedText, ended), "boom", false,
       kCodexEngineEndedText, ended, true},
      {"gateway refusal keeps its sentence", base::Error("Out of credits.", refusal), "boom", false, "Out of credits.",
       refusal, true},
      {"after an answer: partial", base::Error("model overloaded", "k"), "boom", true,
       "codex app-server failed: model overloaded (boom)", kCodexPartialResponseKind, false},
      {"after an answer, silence", base::Error(kCodexStreamSilenceText, "codex_stream_silence"), "", true,
       kCodexStreamSilenceText, kCodexPartialResponseKind, false},
  };
  for (const auto& c : cases) {
    auto got = codexFrameFailure(c.err, c.stderrText, c.answered);
    EXPECT_EQ(got.error.text(), c.text) << c.name;
    EXPECT_EQ(got.error.kind(), c.kind) << c.name;
    EXPECT_EQ(got.stderrToLog, c.stderrToLog) << c.name;
    // There is no separate expected value: the answer is recorded exactly when one was shown.
    EXPECT_EQ(got.recordAnswer, c.answered) << c.name;
  }
}

}  // namespace turn_frame_test
}  // namespace kavrino::codex
