/*
 * Drives the interceptor through its public methods against a real file in a temporary directory,
 * comparing the forwarded body, the file's content and the refusal counts. The fixture ties that
 * file to a session, a mapping and a baseline, then opens turn "t1", which the requests must name
 * to be rewritten. Call ids matter throughout: a new id applies a patch, a used one replays the
 * stored text.
 */
#include "sourcecontrol/patch_interceptor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/harness_diff.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace patch_interceptor_test {

using base::Json;

constexpr const char* kSession = "patch-interceptor";
constexpr const char* kPath = "src/Workspace/A.server.lua";

Json call(const std::string& id, const std::string& patch) {
  // The arguments are a JSON string inside the JSON item, so the patch is decoded twice on its way
  // to the parser.
  return Json{{"type", "function_call"}, {"name", "apply_patch"}, {"call_id", id},
              {"arguments", base::dumpJson(Json{{"input", patch}})}};
}
Json output(const std::string& id, const std::string& text) {
  return Json{{"type", "function_call_output"}, {"call_id", id}, {"output", text}};
}
Json otherCall(const std::string& id) {
  return Json{{"type", "function_call"}, {"name", "shell"}, {"call_id", id}, {"arguments", "{}"}};
}
std::string body(const std::vector<Json>& input) {
  Json b = Json::object();
  b["model"] = "m";
  b["input"] = input;
  return base::dumpJson(b);
}
// A one-line replacement without context lines. It applies only while the file still holds the
// from line, which lets the tests provoke a clean failure by sending it twice.
std::string change(const std::string& from, const std::string& to) {
  return std::string("*** Begin Patch\n*** Update File: ") + kPath + "\n-" + from + "\n+" + to + "\n*** End Patch";
}

class InterceptorTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = dir_ + "/kavrino-src/4711/" + kPath;
    write(file_, "a1\n");
    ScriptMapping m;
    m.LocalPath = file_;
    m.OriginalContent = "a1\n";
    upsertScriptMapping(kSession, "game.Workspace.A", m);
    // The baseline equals the file's first content, so writing "a1\n" back later looks like a
    // reload from Studio to forgiveReloadedFile.
    writeScriptBaselineRecord("game.Workspace.A", "Script", file_, "a1\n");
    // The poster is shared by the whole process, so it is replaced by a stub that reports success
    // and put back in TearDown.
    savedPoster_ = harnessDiffPoster;
    harnessDiffPoster = [](const std::string&, const std::string&, const DiffPost&) -> base::Status { return {}; };
    ic_.SetSessionID(kSession);
    ic_.onChanged = [this](const std::string& turn) { changedTurns_.push_back(turn); };
    ic_.ResetTurn("t1");
  }
  void TearDown() override {
    harnessDiffPoster = savedPoster_;
    removeScriptMappingsForSession(kSession);
    TempDirTest::TearDown();
  }
  // The output the rewrite put in place for one call.
  std::string send(const std::string& id, const std::string& patch, const std::string& agent = "") {
    auto [out, changed] = ic_.RewriteRequestBodyFor(body({call(id, patch), output(id, "aborted")}), "t1", agent);
    EXPECT_TRUE(changed);
    auto j = base::parseJson(out);
    // The call is element 0 of the input and its output element 1.
    return j ? (*j)["input"][1]["output"].get<std::string>() : "";
  }

  std::string file_;
  codexApplyPatchInterceptor ic_;
  std::vector<std::string> changedTurns_;
  decltype(harnessDiffPoster) savedPoster_;
};


TEST_F(InterceptorTest, RewritesOnlyAbortedOutputsAndKeepsEveryOtherByte) {
  // Capital "Aborted" and no other trigger bytes: forwarded untouched, nothing applied.
  std::string capital = body({call("c0", change("a1", "A1")), output("c0", "Aborted")});
  EXPECT_EQ(ic_.RewriteRequestBodyFor(capital, "t1", ""), std::make_pair(capital, false));
  EXPECT_EQ(read(file_), "a1\n");

  // A 24-digit integer, 1.50 and the order b before a would not all survive a parse and dump, so
  // equality here shows that the bytes were copied. The second call already has a real output and
  // must keep it, whatever its patch says.
  std::string raw = std::string(R"({"model":"m","n":123456789012345678901234,"f":1.50,"input":[)") +
                    base::dumpJson(call("c1", change("a1", "A1"))) + "," + base::dumpJson(output("c1", "")) + "," +
                    base::dumpJson(call("c2", change("zz", "yy"))) + "," +
                    base::dumpJson(output("c2", "ran elsewhere")) + R"(],"z":{"b":1,"a":2}})";
  auto [out, changed] = ic_.RewriteRequestBodyFor(raw, "t1", "");
  ASSERT_TRUE(changed);
  // Relies on call_id and output being neighbours in the dumped item.
  std::string want = base::replaceAll(raw, R"("call_id":"c1","output":"")",
                                      R"("call_id":"c1","output":"Patched src/Workspace/A.server.lua: +1/-1 lines")");
  EXPECT_EQ(out, want);
  EXPECT_EQ(read(file_), "A1\n");

  // The same call in a later request gets the stored text; the file is written once.
  write(file_, "a1\n");
  // The file was put back first, so a second application would show up as "A1\n" and as a second
  // entry in changedTurns_.
  auto [again, changedAgain] = ic_.RewriteRequestBodyFor(raw, "t1", "");
  EXPECT_EQ(again, want);
  EXPECT_EQ(read(file_), "a1\n");
  EXPECT_EQ(changedTurns_, std::vector<std::string>{"t1"});

  // A request of an older turn is not rewritten.
  ic_.ResetTurn("t2");
  // The id is new, so it is the turn mismatch that stops this rewrite, not a stored result.
  std::string stale = body({call("c9", change("a1", "A1")), output("c9", "")});
  EXPECT_FALSE(ic_.RewriteRequestBodyFor(stale, "t1", "").second);
}

TEST_F(InterceptorTest, FreeformCallsAndOutputShapes) {
  // A freeform call carries the patch directly in "input", with no JSON wrapped around it.
  Json custom = {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "f1"}, {"input", change("a1", "A1")}};
  Json customOut = {{"type", "custom_tool_call_output"}, {"call_id", "f1"}, {"output", "incompatible payload"}};
  auto [out, changed] = ic_.RewriteRequestBodyFor(body({custom, customOut}), "t1", "");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*base::parseJson(out))["input"][1]["output"], "Patched src/Workspace/A.server.lua: +1/-1 lines");

  // As the pinned Codex CLI sends a freeform call it did not run (recorded).
  std::string recorded = std::string(R"({"model":"gpt-5.4","input":[{"type":"custom_tool_call","id":"ctc_1",)") +
                         R"("status":"completed","call_id":"call_1","name":"apply_patch","input":"*** Begin Patch\n)" +
                         R"(*** Update File: src/Workspace/A.server.lua\n-A1\n+A2\n*** End Patch\n"},)" +
                         R"({"type":"custom_tool_call_output","id":"ctco_01a2","call_id":"call_1",)" +
                         R"("output":"unsupported custom tool call: apply_patch"}]})";
  auto [rec, recChanged] = ic_.RewriteRequestBodyFor(recorded, "t1", "");
  ASSERT_TRUE(recChanged);
  EXPECT_EQ((*base::parseJson(rec))["input"][1]["output"], "Patched src/Workspace/A.server.lua: +1/-1 lines");
  EXPECT_EQ(read(file_), "A2\n");
  EXPECT_TRUE(codexApplyPatchOutputAborted("unsupported call: apply_patch"));

  EXPECT_EQ(codexFunctionCallOutputText(Json{{"content", Json::array({Json{{"text", " a "}}, Json{{"text", "b"}}})}}),
            "ab");
  EXPECT_TRUE(codexApplyPatchOutputAborted(" Aborted. "));
  EXPECT_FALSE(codexApplyPatchOutputAborted("done"));
  EXPECT_EQ(codexApplyPatchCallArguments(Json{{"arguments", R"({"patch":"*** Begin Patch x"})"}}), "*** Begin Patch x");
}

// Each round makes three attempts: the first applies, the second fails because a1 is gone, the
// third is refused. Restoring the file then resets the count, which works after rounds 0 and 1 but
// not after round 2, when both resets are spent.
TEST_F(InterceptorTest, RepeatLimitWithReloadForgivenessTwicePerFingerprint) {
  std::string p = change("a1", "A1");
  auto refusedWith = [](const std::string& text, int n) {
    return text.find("has been attempted " + std::to_string(n) + " times this turn") != std::string::npos;
  };
  int id = 0;
  // A fresh id per attempt is needed, since a repeated one would get the stored text back without
  // being counted.
  auto next = [&] { return send("r" + std::to_string(++id), p); };
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(next(), "Patched src/Workspace/A.server.lua: +1/-1 lines") << round;
    EXPECT_NE(next().find("apply_patch could not apply cleanly: could not find the expected lines"), std::string::npos);
    EXPECT_TRUE(refusedWith(next(), 3)) << round;
    write(file_, "a1\n");  // reloaded from Studio
  }
  // The count stayed at 3 after the last restore, so this attempt is number 4. With one refusal
  // from each of the three rounds, the total is 4.
  EXPECT_TRUE(refusedWith(next(), 4));
  EXPECT_EQ(ic_.Refusals(), 4);
  EXPECT_NE(ic_.FirstRefusalAt(), codexApplyPatchInterceptor::TimePoint{});

  // A patch that does not parse has no fingerprint and is never refused for repetition.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send("bad" + std::to_string(i), "*** Begin Patch\n*** Frobnicate\n"),
              "apply_patch could not apply cleanly: unrecognized patch directive \"*** Frobnicate\". Read the Local "
              "file as it is now (for example with the Read command requestscript gave you) and retry with context "
              "that matches it exactly. If your earlier edits are already in it, do not re-apply them: save them "
              "with kavrino_sourcecontrol_commitscript. Call kavrino_sourcecontrol_requestscript only if the Local "
              "file is missing.");
  }
  // Failing to parse is reported as a failure, not a refusal, so the total has not moved.
  EXPECT_EQ(ic_.Refusals(), 4);
}

TEST_F(InterceptorTest, RunOfTwentyPatchesToOneFile) {
  int line = 1;
  // Each step moves the line from aN to aN+1, giving every patch its own fingerprint, so the run
  // limit is tested without the repeat limit stepping in. line advances only on success.
  auto step = [&](std::vector<Json> before) {
    std::string id = "p" + std::to_string(line);
    before.push_back(call(id, change("a" + std::to_string(line), "a" + std::to_string(line + 1))));
    before.push_back(output(id, ""));
    auto [out, changed] = ic_.RewriteRequestBodyFor(body(before), "t1", "");
    std::string text = (*base::parseJson(out))["input"][before.size() - 1]["output"].get<std::string>();
    if (text.rfind("Patched", 0) == 0) ++line;
    return text;
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(step({}).rfind("Patched", 0), 0u) << i;
  // Another tool's call restarts the run.
  EXPECT_EQ(step({otherCall("s1")}).rfind("Patched", 0), 0u);
  // The patch sent along with s1 was the first of the new run, so nineteen more bring it to 20.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(step({}).rfind("Patched", 0), 0u) << i;
  // A call already counted does not.
  EXPECT_EQ(step({otherCall("s1")}),
            "apply_patch refused: src/Workspace/A.server.lua has been patched 20 times in a row this turn with no "
            "other tool call observed in between. Stop editing this file. Save the edits already in it with "
            "kavrino_sourcecontrol_commitscript, then report your current state to the user and end the turn.");
  // Twenty patches before the other call and twenty after it; the refused one is not reported.
  EXPECT_EQ(changedTurns_.size(), 40u);
}

TEST_F(InterceptorTest, SubAgentScopesCountApartAndEndWithTheTurn) {
  // A patch that changes nothing counts as a refusal.
  std::string noop = std::string("*** Begin Patch\n*** Update File: ") + kPath + "\n a1\n*** End Patch";
  // The patch holds a context line but no added or removed one, so it parses and then changes
  // nothing.
  EXPECT_EQ(send("n1", noop, "agent-7").rfind("apply_patch changed nothing", 0), 0u);
  EXPECT_EQ(ic_.AgentRefusals("agent-7").first, 1);
  EXPECT_NE(ic_.AgentRefusals("agent-7").second, codexApplyPatchInterceptor::TimePoint{});
  // The refusal belongs to the sub-agent's scope and does not show in the main agent's count. An
  // empty key names no scope and reports zero.
  EXPECT_EQ(ic_.Refusals(), 0);
  EXPECT_EQ(ic_.AgentRefusals("").first, 0);
  ic_.ResetTurn("t2");
  EXPECT_EQ(ic_.AgentRefusals("agent-7").first, 0);
}

}  // namespace patch_interceptor_test
}  // namespace kavrino::sourcecontrol
