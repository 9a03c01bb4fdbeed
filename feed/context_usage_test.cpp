/*
 * Checks how token counts from Claude output lines and Codex events become usage payloads, and the
 * exact JSON text sent for them. Emitted messages are compared as whole strings, so key order and
 * the omission of zero values are part of what is tested. The Claude line cases share one session
 * within a test and depend on their order, because a result line leaves its context window behind
 * in the session. The emitter cases record what was sent in a local vector, which also shows when
 * nothing was sent.
 */
#include "feed/context_usage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "session/session.h"

namespace kavrino::feed {
namespace context_usage_test {

using base::Json;

// Dereferences the parse result without a check, so it takes only literals that are valid JSON;
// malformed text goes straight to the function under test instead.
Json j(std::string_view text) { return *base::parseJson(text); }

TEST(ContextUsage, ClaudePayloadFromUsage) {
  // With no total_tokens the used count is a sum, 10 + 20 + 30 + 5 = 65, while the input count
  // leaves out the output, 10 + 20 + 30 = 60. The padded model name comes out trimmed, and the
  // window and output limit of 0 leave no keys in the JSON.
  auto p = buildClaudeContextWindowPayload(
      j(R"({"input_tokens":10,"cache_creation_input_tokens":20,"cache_read_input_tokens":30,"output_tokens":5})"), " m ",
      "claude_assistant", 0, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(encodeContextWindowUsage(*p),
            R"({"provider":"claude","source":"claude_assistant","model":"m","usedTokens":65,"inputTokens":60,)"
            R"("outputTokens":5,"lastUsedTokens":65,"lastInputTokens":60,"lastOutputTokens":5,)"
            R"("cacheCreationInputTokens":20,"cacheReadInputTokens":30})");
  // An explicit total of 100 wins over the sum of 65, but the input count is still built from its
  // three parts.
  p = buildClaudeContextWindowPayload(
      j(R"({"total_tokens":100,"input_tokens":10,"cache_creation_input_tokens":20,"cache_read_input_tokens":30,"output_tokens":5})"),
      "m", "claude_assistant", 0, 0);
  EXPECT_EQ(p->usedTokens, 100);
  EXPECT_EQ(p->inputTokens, 60);
  // Fractional counts are cut toward zero; counts written as text or of another kind read as 0.
  p = buildClaudeContextWindowPayload(j(R"({"input_tokens":10.9,"output_tokens":"7","cache_read_input_tokens":-0.5})"), "m",
                                      "claude_assistant", 0, 0);
  // 10.9 is cut to 10, the text "7" counts as 0 and -0.5 is cut to 0, which leaves 10.
  EXPECT_EQ(p->usedTokens, 10);

  // Iterations: the last model call is the size; the aggregate is the turn's total.
  p = buildClaudeContextWindowPayload(
      j(R"({"input_tokens":900,"output_tokens":100,"tool_uses":3,"duration_ms":1500.7,)"
        R"("iterations":[{"input_tokens":400,"output_tokens":50},[],{},{"input_tokens":500,"output_tokens":50}]})"),
      "m", "claude_result", 200000, 64000);
  ASSERT_TRUE(p);
  // The last entry gives 500 + 50 = 550 and the outer counts give 900 + 100 = 1000; the array and
  // the empty object between the iterations do no harm.
  EXPECT_EQ(p->usedTokens, 550);
  EXPECT_EQ(p->totalProcessedTokens, 1000);
  EXPECT_EQ(p->toolUses, 3);
  EXPECT_EQ(p->durationMs, 1500);
  EXPECT_EQ(p->maxTokens, 200000);
  EXPECT_EQ(p->maxOutputTokens, 64000);
  // A last call of 500 tokens cannot belong to a turn of 100, so there is no payload. The session
  // test below has the accepted counterpart, 40 out of 50.
  EXPECT_FALSE(buildClaudeContextWindowPayload(
      j(R"({"input_tokens":100,"iterations":[{"input_tokens":500}]})"), "m", "s", 0, 0));
  // Usage without a single counted token gives no payload at all, rather than one that reports 0
  // used tokens.
  EXPECT_FALSE(buildClaudeContextWindowPayload(j("{}"), "m", "s", 0, 0));
  EXPECT_FALSE(buildClaudeContextWindowPayload(j(R"({"input_tokens":0})"), "m", "s", 0, 0));
  EXPECT_FALSE(parseUsageMap("null"));
  EXPECT_FALSE(parseUsageMap(""));
  EXPECT_TRUE(parseUsageMap(R"({"a":1})"));
}

TEST(ContextUsage, ModelUsageSelection) {
  struct Case {
    // key is the entry that must be selected; an empty key means that no selection is expected.
    std::string usage, model, key;
  };
  // A short name such as opus[1m] finds the full name when the [1m] mark agrees, and a dot in a
  // version equals a dash. claude-opus-4-6 does not settle for the only entry when that one
  // carries [1m], and plain sonnet picks nothing between two sonnet versions. Among windows of 5,
  // 0 and 9 the entry b with 5 is chosen, so the largest window is not what decides.
  for (const Case& c : std::vector<Case>{
           {R"({"claude-opus-4-6[1m]":{"contextWindow":1000000}})", "opus[1m]", "claude-opus-4-6[1m]"},
           {R"({"claude-opus-4-6":{"contextWindow":200000},"x":{}})", "claude-opus-4.6", "claude-opus-4-6"},
           {R"({"claude-opus-4-6[1m]":{"contextWindow":1000000}})", "claude-opus-4-6", ""},
           {R"({"claude-sonnet-4-5":{},"claude-sonnet-4-6":{}})", "sonnet", ""},
           {R"({"claude-sonnet-4-5":{},"claude-haiku-4-5":{}})", "Sonnet", "claude-sonnet-4-5"},
           {R"({" only ":{}})", "", "only"},
           {R"({"b":{"contextWindow":5},"a":{"contextWindow":0},"c":{"contextWindow":9}})", "", "b"},
           {R"({"a":{},"b":{}})", "", ""},
           {R"({})", "sonnet", ""},
       }) {
    auto sel = selectClaudeModelUsage(j(c.usage), c.model);
    EXPECT_EQ(sel ? sel->key : "", c.key) << c.usage << " / " << c.model;
  }
  // Normalizing trims, lowers the case and turns the dot into a dash. The [1m] mark is kept on
  // fable but lost where a sonnet name collapses to its short form.
  EXPECT_EQ(normalizeClaudeUsageModel(" Fable-5.1[1M] "), "fable-5-1[1m]");
  EXPECT_EQ(normalizeClaudeUsageModel("claude-opus-4-9"), "claude-opus-4-9");
  EXPECT_EQ(normalizeClaudeUsageModel("claude-sonnet-4-5[1m]"), "sonnet");
}

TEST(ContextUsage, ClaudeLinesAndSessionState) {
  auto s = session::NewClaudeSession("", "/tmp");
  // Every call works on the same session, so an accepted line can change the state that later
  // checks read.
  auto usage = [&](std::string_view line, std::string_view model) { return extractClaudeContextUsage(*s, line, model); };
  // A synthetic model, a line with a parent tool use, another line type and text that is not JSON
  // must each give no usage.
  EXPECT_FALSE(usage(R"({"type":"assistant","message":{"model":"<synthetic>","usage":{"input_tokens":5}}})", "m"));
  EXPECT_FALSE(usage(R"({"type":"assistant","parent_tool_use_id":"t","message":{"usage":{"input_tokens":5}}})", "m"));
  EXPECT_FALSE(usage(R"({"type":"user"})", "m"));
  EXPECT_FALSE(usage("not json", "m"));

  // A result with no assistant line before it in the turn: only with iterations and at
  // most one model usage entry.
  std::string result = R"({"type":"result","usage":{"input_tokens":50,"iterations":[{"input_tokens":40}]},)"
                       R"("modelUsage":{"m-1":{"contextWindow":1000,"maxOutputTokens":10}}})";
  auto p = usage(result, "m-1");
  ASSERT_TRUE(p);
  // The single iteration's 40 is reported instead of the aggregate 50, and modelUsage supplies the
  // window.
  EXPECT_EQ(p->usedTokens, 40);
  EXPECT_EQ(p->maxTokens, 1000);
  // Extraction also stores the window in the session, where it outlives the turn: the reset below
  // leaves the 1000 in place.
  EXPECT_EQ(getClaudeContextWindowState(*s).first, 1000);
  resetClaudeContextWindowTurnState(*s);
  EXPECT_FALSE(usage(R"({"type":"result","usage":{"input_tokens":50}})", "m-1"));
  EXPECT_FALSE(usage(R"({"type":"result","usage":{"input_tokens":50,"iterations":[{"input_tokens":40}]},)"
                     R"("modelUsage":{"a":{},"b":{}}})",
                     "m-1"));
  EXPECT_EQ(getClaudeContextWindowState(*s).first, 1000);
  // A negative window is ignored, so it cannot replace the known one.
  setClaudeLastKnownContextWindow(*s, -5);
  EXPECT_EQ(getClaudeContextWindowState(*s).first, 1000);
}

TEST(ContextUsage, CodexEvents) {
  std::vector<std::string> sent;
  session::StreamCallback cb = [&](desktopwire::StreamMessage m) { sent.push_back(m.Content); };
  // The method matches despite its padding and mixed case. A last totalTokens of 0 counts as
  // absent, so the used count is 7 + 3 = 10; the 2 cached tokens are not added on top. The total
  // of 50 only fills totalProcessedTokens, and the one window value fills both maxTokens and
  // contextWindow.
  Json event = j(R"({"method":" thread/TokenUsage/updated ","payload":{"tokenUsage":{)"
                 R"("last":{"totalTokens":0,"inputTokens":7,"outputTokens":3,"cachedInputTokens":2},)"
                 R"("total":{"totalTokens":50},"modelContextWindow":272000}}})");
  EXPECT_TRUE(emitCodexContextUsageFromEvent(event, " gpt-5 ", cb));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"provider":"codex","source":"codex_thread_token_usage","model":"gpt-5","usedTokens":10,)"
                     R"("totalProcessedTokens":50,"maxTokens":272000,"contextWindow":272000,"inputTokens":7,)"
                     R"("cachedInputTokens":2,"outputTokens":3,"lastUsedTokens":10,"lastInputTokens":7,)"
                     R"("lastCachedInputTokens":2,"lastOutputTokens":3,"compactsAutomatically":true})");
  // Payload given as JSON text, and the token-count shape.
  Json textPayload = Json::object();
  // This payload is a string that has to be parsed first, and it holds the snake_case usage
  // directly, with no tokenUsage object around it.
  textPayload["method"] = "thread/tokenUsage/updated";
  textPayload["payload"] = R"({"last_token_usage":{"total_tokens":9}})";
  EXPECT_EQ(extractCodexContextUsage(textPayload, "m")->usedTokens, 9);
  auto tc = extractCodexContextUsage(j(R"({"type":"TOKEN_COUNT","info":{"model_context_window":100,)"
                                       R"("last_token_usage":{"input_tokens":4,"output_tokens":1},"total_token_usage":{"total_tokens":30}}})"),
                                     "m");
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->source, "codex_token_count");
  // 4 + 1 = 5 comes from the last usage; the total of 30 must not be taken for the context size.
  EXPECT_EQ(tc->usedTokens, 5);
  EXPECT_EQ(tc->maxTokens, 100);
  EXPECT_FALSE(extractCodexContextUsage(j(R"({"type":"token_count"})"), "m"));
  EXPECT_FALSE(extractCodexContextUsage(j(R"({"method":"thread/tokenUsage/updated","payload":{}})"), "m"));
  EXPECT_FALSE(emitCodexContextUsageFromEvent(event, "m", nullptr));
  // Still only the message of the first emit: extracting sends nothing, and neither does emitting
  // without a callback.
  EXPECT_EQ(sent.size(), 1u);
}

TEST(ContextUsage, CreditsCost) {
  std::vector<desktopwire::StreamMessage> sent;
  session::StreamCallback cb = [&](desktopwire::StreamMessage m) { sent.push_back(m); };
  // A charge of zero or less produces no message, even with a working callback.
  EXPECT_FALSE(emitKavrinoCreditsCost(cb, 0));
  EXPECT_FALSE(emitKavrinoCreditsCost(cb, -1.5));
  EXPECT_FALSE(emitKavrinoCreditsCost(nullptr, 2));
  EXPECT_TRUE(sent.empty());
  // 0.125 is exact in binary floating point, so its JSON text can be compared literally.
  EXPECT_TRUE(emitKavrinoCreditsCost(cb, 0.125));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "kavrino_credits_cost");
  EXPECT_EQ(sent[0].Content, R"({"credits_charged":0.125,"balance_type":"managed_ai_credits","label":"Kavrino Credits"})");
}

TEST(ContextUsage, NumberReadersAndHelpers) {
  // The big value is 2^64 - 1, which does not fit int64_t; it must read as 0 and not wrap to -1.
  Json m = j(R"({"zero":0,"big":18446744073709551615,"neg":-3.9,"n":42,"s":"5"})");
  EXPECT_EQ(int64FromJSONMap(m, "neg"), -3);
  EXPECT_EQ(int64FromJSONMap(m, "big"), 0);
  EXPECT_EQ(int64FromJSONMap(m, "s"), 0);
  EXPECT_EQ(int64FromJSONMap(m, "missing"), 0);
  // A key that is present with the value 0 is passed over like a missing one, so the search goes
  // on to n.
  EXPECT_EQ(firstInt64FromJSONMap(m, {"zero", "n"}), 42);
  EXPECT_FALSE(mapFromInterface(Json()));
  EXPECT_FALSE(mapFromInterface(j("[1]")));
  // A string holding an object as JSON text is accepted as that object, while an array is refused.
  EXPECT_EQ((*mapFromInterface(Json(R"({"a":1})")))["a"], 1);

  base::env::set("CODEX_HOME", " /x/codex ");
  EXPECT_EQ(codexHomeDir(), "/x/codex");
  // The default ending in .codex shows only once the variable is gone, because a set value takes
  // precedence.
  base::env::unset("CODEX_HOME");
  EXPECT_TRUE(codexHomeDir().ends_with(".codex"));
}

}  // namespace
}  // namespace kavrino::feed
