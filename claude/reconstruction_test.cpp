/*
 * Checks how earlier turns are counted, selected and rendered, using small hand-built
 * conversations and no CLI process. The flat list is tested first with an empty history beside it,
 * which forces the flat path. The history is then filled step by step until it draws level and
 * takes over. Exact output strings are compared, so a change of a heading or separator shows up
 * here.
 */
#include "claude/reconstruction.h"

#include <gtest/gtest.h>

#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ConversationHistory;
using session::userTextEntry;

namespace reconstruction_test {

using desktopwire::ChatMessage;

// Puts answers first, then tool hints, then user messages, each numbered upwards, so the highest
// number is the most recent of its class. The spaces before "[Tool:" check that a hint is
// recognised after trimming.
std::vector<ChatMessage> conversation(int users, int assistants, int hints) {
  std::vector<ChatMessage> out;
  for (int i = 0; i < assistants; ++i) out.push_back({"assistant", "a" + std::to_string(i)});
  for (int i = 0; i < hints; ++i) out.push_back({"assistant", "  [Tool: Read] h" + std::to_string(i)});
  for (int i = 0; i < users; ++i) out.push_back({"user", "u" + std::to_string(i)});
  return out;
}

TEST(Reconstruction, FlatSelectionCaps) {
  struct Case {
    int users, assistants, hints;
    int keptUsers, keptAssistants, keptHints;
    bool leftOut;
  } cases[] = {
      {3, 60, 0, 3, 37, 0, true},
      {30, 30, 0, 20, 20, 0, true},
      {5, 10, 50, 5, 10, 25, true},
      {2, 3, 1, 2, 3, 1, false},
  };
  // In the first case 3 users leave 40 - 3 = 37 places for the 60 answers. In the second, 20
  // places are reserved for answers, so 30 users are cut to 20 and the 30 answers share the rest.
  // The last case has 6 messages and loses none.
  for (const auto& c : cases) {
    auto msgs = conversation(c.users, c.assistants, c.hints);
    // No message reads "current", so none is set aside as the current prompt and the counts below
    // cover the whole list.
    auto [sel, leftOut] = selectFlatContextMessages(msgs, "current");
    int u = 0, a = 0, hnt = 0;
    for (const auto& m : sel) {
      if (m.Role == "user") {
        ++u;
      } else if (isFlatToolHint(m.Role, m.Content)) {
        ++hnt;
      } else {
        ++a;
      }
    }
    EXPECT_EQ(u, c.keptUsers) << c.users << "/" << c.assistants << "/" << c.hints;
    EXPECT_EQ(a, c.keptAssistants);
    EXPECT_EQ(hnt, c.keptHints);
    EXPECT_EQ(leftOut, c.leftOut);
    // The most recent of each class survive.
    if (c.keptAssistants > 0 && c.assistants > 0) {
      // The highest numbered answer must be there exactly once; a selection that kept the oldest
      // ones would pass the counts above but fail here.
      EXPECT_EQ(std::count_if(sel.begin(), sel.end(),
                              [&](const ChatMessage& m) { return m.Content == "a" + std::to_string(c.assistants - 1); }),
                1);
    }
  }
}

TEST(Reconstruction, FlatPromptAndCurrentPromptHandling) {
  auto s = std::make_shared<ClaudeSession>();
  s->history = std::make_shared<ConversationHistory>();
  // Blank entries stand at positions 1 and 2 and must vanish from both counts and output. The
  // "system" entry is kept and rendered under the user label.
  s->contextMessages = {{"user", "first"}, {"assistant", "   "}, {"user", ""}, {"assistant", "reply"},
                        {"system", "note"}, {"user", "now"}};
  EXPECT_EQ(trailingCurrentFlatMessageIndex(s->contextMessages, "now"), 5);
  EXPECT_EQ(flatPriorUserTurnCount(s->contextMessages, "now"), 1);
  EXPECT_EQ(buildContextPrompt(*s, "now"),
            "[Previous conversation for context - this is a reconstructed session]\n\n"
            "User: first\n\nAssistant: reply\n\nUser: note\n\n[Current request]\n\nnow");
  // When the last user message is not the prompt, every user message is an earlier turn.
  EXPECT_EQ(trailingCurrentFlatMessageIndex(s->contextMessages, "different"), -1);
  EXPECT_EQ(flatPriorUserTurnCount(s->contextMessages, "different"), 2);
  auto [sel, leftOut] = selectFlatContextMessages(s->contextMessages, "different");
  // "first", "reply", "note" and "now" remain. The two blank entries do not set the flag for
  // left-out messages.
  EXPECT_EQ(sel.size(), 4u);
  EXPECT_FALSE(leftOut);

  // Of the answers a0 to a59 the last 37 are kept, so the text has to open with a23, right after
  // the truncation note.
  auto many = conversation(3, 60, 0);
  s->contextMessages = many;
  std::string built = buildContextPrompt(*s, "go");
  EXPECT_TRUE(built.starts_with("[Previous conversation for context - this is a reconstructed session]\n\n"
                                "...(earlier messages truncated)...\n\nAssistant: a23\n\n"));

  s->contextMessages.clear();
  EXPECT_EQ(buildContextPrompt(*s, "go"), "go");
}

TEST(Reconstruction, StructuredHistoryWinsTies) {
  auto s = std::make_shared<ClaudeSession>();
  s->history = std::make_shared<ConversationHistory>();
  s->contextMessages = {{"user", "a"}, {"assistant", "x"}, {"user", "b"}, {"user", "now"}};
  EXPECT_FALSE(usesStructuredReconstruction(*s, "now"));  // an empty history never wins

  s->history->Append(userTextEntry("a"));
  s->history->AddAssistantText("x");
  EXPECT_FALSE(usesStructuredReconstruction(*s, "now"));  // 1 structured vs 2 flat
  s->history->Append(userTextEntry("b"));
  // The history now holds three user turns, of which the last is the prompt itself. That leaves 2
  // against 2 in the flat list, and the tie goes to the history.
  s->history->Append(userTextEntry("now"));
  EXPECT_EQ(structuredPriorUserTurnCount(s->history.get(), "now"), 2);
  EXPECT_TRUE(usesStructuredReconstruction(*s, "now"));
  EXPECT_EQ(buildContextPrompt(*s, "now"), s->history->BuildReconstructionPrompt("now"));

  s->contextMessages.clear();
  // With an empty flat list the history is used without comparing counts.
  EXPECT_TRUE(usesStructuredReconstruction(*s, "now"));
  EXPECT_EQ(structuredPriorUserTurnCount(nullptr, "now"), 0);
}

TEST(Reconstruction, FormatPromptForHistory) {
  // The second image has no type: it is counted in the note but leaves no empty item or stray
  // comma in the list.
  std::vector<desktopwire::PromptImage> images = {{.MimeType = "image/png"}, {.MimeType = ""}};
  EXPECT_EQ(formatPromptForHistory("look", {}), "look");
  EXPECT_EQ(formatPromptForHistory("look", images), "look\n\n[Attached 2 image(s): image/png]");
  EXPECT_EQ(formatPromptForHistory("  ", images), "[Attached 2 image(s): image/png]");
  EXPECT_EQ(formatPromptForHistory("x", {{.MimeType = ""}}), "x\n\n[Attached 1 image(s)]");
}

}  // namespace
}  // namespace kavrino::claude
