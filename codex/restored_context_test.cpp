// A Codex chat that goes on after a compaction, a rewind or a restart: the flat-context
// bounds, the rollout size and provider lookups, the prompt image store and the history
// items a fresh thread receives.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/env.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "codex/context.h"
#include "codex/history_items.h"
#include "codex/restore_images.h"
#include "codex/rollout_provider.h"
#include "agentenv/flat_context.h"
#include "internal/desktopwire/messages.h"
#include "session/history.h"
#include "session/session.h"
#include "storage/test_support.h"

namespace kavrino::codex {
namespace restored_context_test {

namespace fs = std::filesystem;
using desktopwire::ChatMessage;
using desktopwire::PromptImage;
using desktopwire::StreamMessage;

// Makes a fresh folder for one test and removes it with its contents in the destructor, so the
// files of one test are not seen by the next.
class Folder {
 public:
  Folder() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string
    // that lives until the call returns.
    std::string pattern = (fs::temp_directory_path() / "kavrino-codex-restore-XXXXXX").string();
    // The canonical form resolves links in the temporary path, so paths built from it have one
    // spelling when they are compared.
    path_ = fs::canonical(::mkdtemp(pattern.data())).string();
  }
  ~Folder() {
    // With an error code remove_all reports failure without throwing, which matters because an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Env = storage::testing::ScopedEnv;

void write(const std::string& path, const std::string& text) {
  // Parent folders are made first because an ofstream creates the file but not its folders.
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // its full size can be read on the next line. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// Numbers the turns from 0, so a first message of "u18" tells how many turns were cut. The result
// holds two messages for each turn.
std::vector<ChatMessage> chatOf(int userTurns) {
  std::vector<ChatMessage> out;
  for (int i = 0; i < userTurns; ++i) {
    out.push_back({"user", "u" + std::to_string(i)});
    out.push_back({"assistant", "a" + std::to_string(i)});
  }
  return out;
}

// A PNG-typed image whose bytes are the text.
PromptImage image(const std::string& bytes, const std::string& mime = "image/png") {
  return {mime, base::base64Encode(bytes), ""};
}
std::string shaOf(const std::string& bytes) { return base::hexEncode(base::sha256(bytes)); }

// Compaction clears the thread and the checkpoints, keeps the newest 12 user turns and remembers
// how many turns the chat had, which later tells old turns from new ones.
TEST(CodexCompaction, KeepsTwelveTurnsAndBoundsLaterContext) {
  auto s = session::NewClaudeSession("compact-chat", "/p");
  s->SetCodexThreadID("thread-1");
  s->hasHistory = true;
  s->contextMessages = chatOf(30);
  // The checkpoint, the thread id and the history flag are set beforehand so that the checks below
  // can see them being cleared.
  s->turnCheckpoints[3] = "cp";
  std::vector<StreamMessage> sent;
  ASSERT_TRUE(RunCodexCompact(*s, [&](StreamMessage m) { sent.push_back(std::move(m)); }));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Type, "working_hint");
  EXPECT_EQ(base::parseJson(sent[0].Content)->value("label", ""), "Compacting");
  EXPECT_EQ(sent[1].Type, "done");
  // This is the count before trimming, 30, not the 12 that stay. Bounding a later chat subtracts
  // it to find the turns added since.
  EXPECT_EQ(s->compactedFlatUserTurns, 30);
  EXPECT_EQ(agentenv::countFlatUserTurns(s->contextMessages), 12);
  // 30 - 12 = 18, so the kept context starts at turn 18.
  EXPECT_EQ(s->contextMessages.front().Content, "u18");
  EXPECT_TRUE(s->codexThreadID.empty());
  EXPECT_FALSE(s->hasHistory);
  EXPECT_TRUE(s->turnCheckpoints.empty());
  EXPECT_TRUE(s->forceContextReconstruction);
  // The desktop keeps sending the whole chat: 35 turns are bounded to 12 + 5.
  auto bounded = agentenv::BoundFlatContextAfterCompact(*s, chatOf(35));
  // 35 turns less the 30 seen at compaction gives 5 new ones. With the 12 kept that makes 17, and
  // 35 - 17 = 18 is again the first turn.
  EXPECT_EQ(agentenv::countFlatUserTurns(bounded), 17);
  EXPECT_EQ(bounded.front().Content, "u18");

  // A chat without context still ends with "done" and loses its thread, but no reconstruction is
  // forced because there is nothing to rebuild from.
  auto empty = session::NewClaudeSession("compact-empty", "/p");
  empty->SetCodexThreadID("thread-2");
  sent.clear();
  ASSERT_TRUE(RunCodexCompact(*empty, [&](StreamMessage m) { sent.push_back(std::move(m)); }));
  EXPECT_EQ(sent.back().Type, "done");
  EXPECT_TRUE(empty->codexThreadID.empty());
  EXPECT_FALSE(empty->forceContextReconstruction);
}

TEST(CodexCompaction, FlatTurnCountsAndTrims) {
  auto withBlank = chatOf(3);
  // The blank message goes between "a0" and "u1". Trimming to two turns must start at "u1", which
  // gives four messages; counting the blank as a turn would not change that start but would make
  // the total 4.
  withBlank.insert(withBlank.begin() + 2, ChatMessage{"user", "  "});
  struct Case {
    std::vector<ChatMessage> in;
    int n;
    size_t wantSize;
    std::string wantFirst;
  };
  for (const Case& c : std::vector<Case>{
           {chatOf(12), 12, 24, "u0"},  // exactly n: unchanged
           {chatOf(12), 0, 0, ""},
           {{}, 3, 0, ""},
           {chatOf(5), 2, 4, "u3"},
           {withBlank, 2, 4, "u1"},  // the blank user message is no turn
       }) {
    auto got = agentenv::trimFlatContextToRecentUserTurns(c.in, c.n);
    EXPECT_EQ(got.size(), c.wantSize) << c.n;
    if (!got.empty()) {
      EXPECT_EQ(got.front().Content, c.wantFirst);
    }
  }
  EXPECT_EQ(agentenv::countFlatUserTurns(withBlank), 3);
  auto fresh = session::NewClaudeSession("never-compacted", "/p");
  // A session that was never compacted has no bound: 40 turns come back as all 80 messages.
  EXPECT_EQ(agentenv::BoundFlatContextAfterCompact(*fresh, chatOf(40)).size(), 80u);
}

class CodexHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both homes point into the temporary folder, since rollouts are looked up under CODEX_HOME as
    // well as under .codex in HOME. Otherwise sessions of the machine running the test could be
    // found.
    env.set("HOME", dir / "home").set("USER", "kavrino-restore-test-nobody").set("CODEX_HOME", dir / "ch");
    env.unset("USERPROFILE");
  }
  // Builds the first line of a rollout, the entry that names its thread and provider. The
  // arguments are pasted in without JSON escaping, so they must not hold quotes or backslashes.
  // The pad makes the line longer.
  std::string meta(const std::string& id, const std::string& provider, const std::string& pad = "") {
    return R"({"type":"session_meta","payload":{"id":")" + id + R"(","model_provider":")" + provider +
           R"(","pad":")" + pad + "\"}}\n";
  }
  // Declared before env, so it is destroyed after it: the folder still exists while the
  // environment object is torn down.
  Folder dir;
  Env env;
};

TEST_F(CodexHomes, RolloutSizeAndProvider) {
  // Two files carry the id t1, one in each home. "ch" sorts before "home", so this one answers for
  // the thread, and its provider comes back trimmed and in lower case.
  const std::string a = dir / "ch/sessions/2026/01/rollout-a-t1.jsonl";
  const std::string b = dir / "home/.codex/sessions/2026/rollout-b-t1.jsonl";
  write(a, meta("t1", " Kavrino ") + "{}\n");
  write(b, meta("t1", "openai"));
  // The name says t2 but the entry belongs to another thread, so a matching name alone gives no
  // provider.
  write(dir / "ch/sessions/rollout-c-t2.jsonl", meta("other", "kavrino"));
  // The pad alone is 1 MiB, which makes the first line too long to be accepted even though its id
  // and provider are good.
  write(dir / "ch/sessions/rollout-d-t3.jsonl", meta("t3", "kavrino", std::string(1 << 20, 'x')));
  // A folder whose name looks like a rollout must count neither as a provider source nor as a file
  // with a size.
  fs::create_directories(dir / "ch/sessions/rollout-e-t4.jsonl");

  EXPECT_EQ(readCodexThreadRolloutProvider(" t1 "), "kavrino");  // the path that sorts first
  for (const char* none : {"t2", "t3", "t4", "", "missing"}) EXPECT_EQ(readCodexThreadRolloutProvider(none), "") << none;
  EXPECT_EQ(codexRolloutSessionProvider(b, "t1"), "openai");
  // The id is compared with its case. No match gives nullopt here, whereas the lookup by thread
  // gives an empty string.
  EXPECT_EQ(codexRolloutSessionProvider(b, "T1"), std::nullopt);

  struct Case {
    const char* id;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"t1", static_cast<int64_t>(fs::file_size(a))},
                                         {"  ", 0},
                                         {"missing", 0},
                                         {"t4", 0}}) {
    EXPECT_EQ(codexRolloutSizeBytes(c.id), c.want) << c.id;
  }

  // A remembered path is used only with "startup" on and a name that holds the id.
  auto s = session::NewClaudeSession("sized", "/p");
  const std::string remembered = dir / "elsewhere/rollout-x-t1.jsonl";
  // The content is not a session entry, so the answer 5 below can only come from the remembered
  // path, not from a walk that checks entries.
  write(remembered, "12345");
  s->codexRolloutPathThread = "t1";
  s->codexRolloutPath = remembered;
  // With startup still off the remembered path is ignored and the answer equals that of the full
  // lookup.
  EXPECT_EQ(codexRolloutSizeBytesFast(*s, "t1"), codexRolloutSizeBytes("t1"));
  s->codexFirstOutputSwitch.startup = true;
  EXPECT_EQ(codexRolloutSizeBytesFast(*s, "t1"), 5);
  // This path exists, but it is a folder and its name lacks the id, so the fast lookup falls back
  // to the full one.
  s->codexRolloutPath = dir / "elsewhere";
  EXPECT_EQ(codexRolloutSizeBytesFast(*s, "t1"), codexRolloutSizeBytes("t1"));
  EXPECT_EQ(codexRolloutSizeBytesFast(*s, " "), 0);
}

// The file found for a thread is looked at first next time: every answer must still be
// the one a walk gives, whatever happened to that file or to the homes since.
TEST_F(CodexHomes, RolloutSizeFollowsTheThreadsFile) {
  const std::string id = "t-follow";
  const std::string first = dir / "ch/sessions/2026/02/rollout-a-t-follow.jsonl";
  const std::string moved = dir / "ch/sessions/2026/03/rollout-a-t-follow.jsonl";
  write(first, meta(id, "openai"));
  const auto sizeOf = [](const std::string& p) { return static_cast<int64_t>(fs::file_size(p)); };
  EXPECT_EQ(codexRolloutSizeBytes(id), sizeOf(first));

  // Appending changes the size but not the path, so an answer that remembered the size along with
  // the path would be stale here.
  std::ofstream(first, std::ios::app) << "{\"type\":\"turn\"}\n";
  EXPECT_EQ(codexRolloutSizeBytes(id), sizeOf(first)) << "the size of now, not of the first lookup";

  fs::create_directories(fs::path(moved).parent_path());
  // The remembered path no longer exists after the rename, so the lookup has to walk the folders
  // again.
  fs::rename(first, moved);
  EXPECT_EQ(codexRolloutSizeBytes(id), sizeOf(moved)) << "a moved file is found again";

  // The remembered file no longer starts with the thread's entry: the thread's file is
  // the other one.
  const std::string other = dir / "home/.codex/sessions/rollout-b-t-follow.jsonl";
  // The pad keeps the two sizes apart: id and pad take 8 + 5 = 13 bytes here and 12 in the file
  // below, so the check can tell which one was measured.
  write(other, meta(id, "openai", "other"));
  write(moved, meta("someone-else", "openai"));
  EXPECT_EQ(codexRolloutSizeBytes(id), sizeOf(other));

  // Another Codex home: its file, although the remembered one is still there.
  const std::string elsewhere = dir / "ch2/sessions/rollout-c-t-follow.jsonl";
  write(elsewhere, meta(id, "openai", "elsewhere-and-longer"));
  env.set("CODEX_HOME", dir / "ch2");
  // HOME has to change too, because the file under the old home's .codex would still belong to
  // this thread.
  env.set("HOME", dir / "home2");
  EXPECT_EQ(codexRolloutSizeBytes(id), sizeOf(elsewhere));

  fs::remove(elsewhere);
  // The files in the former homes still exist, but they are outside the current ones, so the
  // answer is 0.
  EXPECT_EQ(codexRolloutSizeBytes(id), 0);
}

class ImageStore : public ::testing::Test {
 protected:
  void SetUp() override { env.set("KAVRINO_USERDATA", dir.path()); }
  std::string chatDir(const std::string& chat) { return dir / ("restore-images/" + chat); }
  // Lists what the chat folder holds besides the index, including links or leftover files, so a
  // count of 16 also shows that nothing else stayed. The error code turns a missing folder into an
  // empty list.
  std::vector<std::string> blobs(const std::string& chat) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(chatDir(chat), ec)) {
      if (e.path().filename() != "index.json") out.push_back(e.path().filename().string());
    }
    return out;
  }
  Folder dir;
  Env env;
};

TEST_F(ImageStore, RecordsPromptsAndKeepsTheStoreSmall) {
  // A prompt without images creates no folder when there is nothing to rewind.
  recordPromptImages("c1", 1, false, "no images", "no images", {});
  EXPECT_FALSE(fs::exists(chatDir("c1")));
  // These ids have no permitted character, so they name no folder. Using the empty name as a path
  // would put files outside a chat's own folder.
  for (const char* odd : {"/", ".", " / . "}) {
    recordPromptImages(odd, 1, false, "x", "x", {image("a")});
    EXPECT_EQ(restoreImagesChatDir(odd), "") << odd;
  }
  EXPECT_FALSE(fs::exists(dir / "restore-images"));

  // The same prompt twice in a row is one record; the blob is 0600 in a 0700 folder.
  recordPromptImages("c1", 1, false, "look  at\nthis", "look at this\n[Attached 1 image(s)]", {image("one")});
  recordPromptImages("c1", 1, false, "look at this", "look at this", {image("one")});
  auto records = loadRestoreImageRecords("c1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "look at this");
  // The sent form loses its attachment note and then equals the typed key, so it is stored as
  // empty.
  EXPECT_EQ(records[0].sent, "");
  EXPECT_EQ(records[0].images[0].sha, shaOf("one"));
  struct stat st {};
  ASSERT_EQ(::stat((chatDir("c1") + "/" + shaOf("one") + ".png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(chatDir("c1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readRestoreImage("c1", shaOf("one"), "image/png", 3), base::base64Encode("one"));
  // The blob has 3 bytes, so a record that claims 4 gets nothing rather than an image that does
  // not match it.
  EXPECT_EQ(readRestoreImage("c1", shaOf("one"), "image/png", 4), std::nullopt);
  // The name is not 64 hex digits, so it is refused and cannot lead to a path outside the folder.
  EXPECT_EQ(readRestoreImage("c1", "../../x", "image/png", 3), std::nullopt);

  // 65 records keep the newest 64; 17 images keep the 16 newest blobs. A link in the
  // folder goes as an entry; its target stays.
  write(dir / "outside.txt", "keep me");
  ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), (chatDir("c1") + "/link.png").c_str()), 0);
  // With the record of prompt 1 this makes 66 in total, so prompts 1 and 2 drop out and 3 becomes
  // the oldest.
  for (int i = 2; i <= 66; ++i) {
    recordPromptImages("c1", i, false, "p" + std::to_string(i), "p" + std::to_string(i), {image("img" + std::to_string(i))});
  }
  records = loadRestoreImageRecords("c1");
  ASSERT_EQ(records.size(), 64u);
  EXPECT_EQ(records.front().message_index, 3);
  auto kept = blobs("c1");
  // The images are tiny, so the count is the limit that applies: img51 to img66 stay and img50 is
  // the first to go. The 64 records outlive most of their blobs, so a reader must expect a missing
  // file.
  EXPECT_EQ(kept.size(), 16u);
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), shaOf("img66") + ".png") != kept.end());
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), shaOf("img50") + ".png") == kept.end());
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));
  EXPECT_FALSE(fs::is_symlink(chatDir("c1") + "/link.png"));

  // A steer (index 0) survives a rewind to 5 without images; 5 and later go.
  recordPromptImages("c1", 0, false, "steer", "steer", {image("steer-img")});
  // The rewind takes effect although this prompt has no images. Returning early on an empty list
  // would leave records of turns that no longer exist.
  recordPromptImages("c1", 5, true, "again", "again", {});
  records = loadRestoreImageRecords("c1");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message_index, 4);  // the steer's record pushed index 3 out
  EXPECT_EQ(records[1].message_index, 0);

  // A damaged index reads as no records instead of an error, so the chat can go on without its old
  // images.
  write(chatDir("broken") + "/index.json", "{not json");
  EXPECT_TRUE(loadRestoreImageRecords("broken").empty());
}

// The typed and the sent prompt must reduce to one key, or a rebuilt turn would not find its
// record. A bracketed note is removed at the end of the text or when it stands alone; with words
// after it, it is part of the prompt.
TEST(RestoreImageKey, MatchesTypedAndSentForms) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"  fix\tthe   door ", "fix the door"},
           {"fix it [Attached 2 image(s): a.png, b.png]", "fix it"},
           {"[2 images attached]", ""},
           {"[Image attached]", ""},
           {"[1 image and 2 videos attached]", ""},
           {"[images attached] please", "[images attached] please"},
       }) {
    EXPECT_EQ(restoreImageKey(in), want) << in;
  }
}

// Images are handed out from the newest turn to the oldest, and from last to first within a turn,
// until the count or the size budget is reached.
TEST(AttachRestoredImages, BudgetsAndPlaceholders) {
  std::map<std::string, std::string> blobsBySHA;
  // Stores the base64 form for the reader below, while the reference carries the decoded size, as
  // a record does.
  auto ref = [&](const std::string& bytes) {
    blobsBySHA[shaOf(bytes)] = base::base64Encode(bytes);
    return restoreImageRef{shaOf(bytes), "image/png", static_cast<int64_t>(bytes.size())};
  };
  // 3 MiB is 3,145,728 bytes, and base64 turns each 3 bytes into 4, which gives 4,194,304 without
  // padding. It would fit an untouched budget exactly, so any image attached before it pushes it
  // out.
  const std::string big(3 << 20, 'B');  // exactly 4 MiB of base64
  std::vector<restoreImageRecord> records = {
      {1, "first", "", {ref("a"), ref("f"), ref("b")}},
      {2, "second", "", {ref(big), ref("c"), ref("d"), ref("e")}},
      {3, "third", "third [Attached 1 image(s)]", {ref("cur")}},
  };
  std::vector<codexHistoryMessage> messages;
  appendCodexHistoryMessage(messages, "user", "first");
  appendCodexHistoryMessage(messages, "assistant", "ok");
  appendCodexHistoryMessage(messages, "user", "second");
  // Two user messages in a row become one message with two turns. The turns stay separate so that
  // each can be matched with its own record.
  appendCodexHistoryMessage(messages, "user", "third [Attached 1 image(s)]");
  // Stands in for the disk with a map lookup; mime and size are ignored.
  auto reader = [&](const std::string& sha, const std::string&, int64_t) -> std::optional<std::string> {
    auto it = blobsBySHA.find(sha);
    if (it == blobsBySHA.end()) return std::nullopt;
    return it->second;
  };
  auto placeholder = [](const std::string& bytes, const std::string& reason) {
    return "[image omitted on session restore: attachment-" + shaOf(bytes).substr(0, 16) + ".png; " + reason + "]";
  };
  // The current prompt carries "cur" and "a" again.
  auto counts = attachRestoredImages(messages, records, {image("cur"), image("a")}, reader);
  // In order: "cur" is omitted, "e", "d" and "c" are attached, the big one is omitted for size,
  // "b" is the fourth attached, "f" is over the count and "a" is omitted. An image that does not
  // fit does not stop smaller, older ones.
  EXPECT_EQ(counts.attached, 4);
  EXPECT_EQ(counts.omitted, 4);
  const auto& third = messages[2].turns[1].images;
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].placeholder, placeholder("cur", "the same image is attached to the current message"));
  const auto& second = messages[2].turns[0].images;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].placeholder, placeholder(big, "ask the user to re-send it if needed"));  // past 4 MiB
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(second[i].dataURL, "data:image/png;base64," + blobsBySHA[records[1].images[i].sha]);
  const auto& first = messages[0].turns[0].images;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].placeholder, placeholder("a", "the same image is attached to the current message"));
  EXPECT_EQ(first[1].placeholder, placeholder("f", "ask the user to re-send it if needed"));  // the fifth
  EXPECT_FALSE(first[2].dataURL.empty());

  // The last record is the current prompt's own: "third" finds no record of its own.
  std::vector<codexHistoryMessage> again;
  appendCodexHistoryMessage(again, "user", "third");
  // The current images are now just "cur", the same as in the last record, whereas the call above
  // also had "a". The older turn with the same text must not claim that record, so it gets neither
  // an image nor a placeholder.
  auto own = attachRestoredImages(again, records, {image("cur")}, reader);
  EXPECT_EQ(own.attached + own.omitted, 0);
  EXPECT_TRUE(again[0].turns[0].images.empty());
}

TEST(CodexHistoryItems, StructuredHistoryBecomesMessages) {
  // The part fields are positional: kind, text, tool name, tool id, input, output and error flag.
  std::vector<session::HistoryEntry> history = {
      session::userTextEntry("build a door"),
      {"assistant",
       {{"text", "Looking.", "", "", "", "", false},
        {"tool_use", "", "read_script", "t1", "path=\"Door\"", "", false},
        {"text", "Done.", "", "", "", "", false}}},
      {"user", {{"tool_result", "", "", "t1", "", "  ", false}, {"tool_result", "", "", "t2", "", "boom", true}}},
      session::userTextEntry("now paint it"),
  };
  auto messages = codexStructuredHistoryMessages(history, "now paint it");
  // The last user entry equals the current prompt and is left out, since it will be sent by
  // itself; with another prompt it stays and the count is 3.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "build a door");
  EXPECT_EQ(messages[1].role, "assistant");
  // Tool results arrive in a user entry but are folded into the assistant's message, so they do
  // not look like something the user wrote. The blank result of t1 adds nothing.
  EXPECT_EQ(messages[1].text, "Looking.\n\n[Tool: read_script] path=\"Door\"\n\nDone.\n\n[Error] boom");
  EXPECT_EQ(codexStructuredHistoryMessages(history, "other").size(), 3u);

  std::vector<codexHistoryTurn> turns = {{"one", {{"data:image/png;base64,AA==", ""}}},
                                         {"two", {{"", "[image omitted on session restore: x; y]"}}}};
  // The content follows the turns, each text before its images, so an image stays next to the
  // prompt it came with. A placeholder is text and is joined to its turn's text after a blank
  // line.
  EXPECT_EQ(base::dumpJson(codexHistoryUserItemWithImages("user", "one\n\ntwo", turns)),
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"one"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AA=="},)"
            R"({"type":"input_text","text":"two\n\n[image omitted on session restore: x; y]"}]})");
}

TEST(CodexHistoryItems, InjectionSendsItemsOrFallsBack) {
  Folder dir;
  Env env;
  env.set("KAVRINO_USERDATA", dir.path());
  auto s = session::NewClaudeSession("inject-chat", "/p");
  std::vector<base::Json> requests;
  // A default status means success. The sender captures it by reference, so assigning a failure
  // later changes the next reply.
  base::Status answer;
  codexRequestSender send = [&](const std::string& method, const base::Json& params, std::chrono::milliseconds t) {
    EXPECT_EQ(method, "thread/inject_items");
    EXPECT_EQ(t, std::chrono::milliseconds(20000));
    requests.push_back(params);
    return answer ? base::Result<base::Json>(base::Json::object()) : base::Result<base::Json>(base::fail(answer.error()));
  };
  // The session has no context yet, so there is nothing to inject and no request goes out.
  EXPECT_FALSE(injectCodexReconstructedHistory(*s, send, "thread-9", "hello", {}));
  EXPECT_TRUE(requests.empty());

  recordPromptImages("inject-chat", 1, false, "see door", "see door", {image("door-bytes")});
  // The last message is the prompt about to be sent. It is dropped from the history, which leaves
  // two messages to restore.
  s->contextMessages = {{"user", "see door"}, {"assistant", "a door"}, {"user", "hello"}};
  // A blank thread id is refused before anything is sent.
  EXPECT_FALSE(injectCodexReconstructedHistory(*s, send, " ", "hello", {}));
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(injectCodexReconstructedHistory(*s, send, " thread-9 ", " hello ", {}));
  ASSERT_EQ(requests.size(), 1u);
  const base::Json& items = requests[0]["items"];
  EXPECT_EQ(requests[0]["threadId"], "thread-9");
  // One introductory note comes before the two restored messages, so the model can tell old turns
  // from new ones.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(base::startsWith(items[0]["content"][0]["text"].get<std::string>(),
                               "[Earlier turns of this conversation were restored"));
  // The image comes from the store written above and follows the prompt's text at index 0.
  EXPECT_EQ(items[1]["content"][1]["image_url"], "data:image/png;base64," + base::base64Encode("door-bytes"));
  EXPECT_EQ(items[2]["role"], "assistant");
  EXPECT_EQ(items[2]["content"][0]["type"], "output_text");

  answer = base::fail(base::Error("unknown method"));
  // The request is made once and its failure is returned as false, so the caller knows the thread
  // did not receive the history.
  EXPECT_FALSE(injectCodexReconstructedHistory(*s, send, "thread-9", "hello", {}));
  EXPECT_EQ(requests.size(), 2u);
}

}  // namespace restored_context_test
}  // namespace kavrino::codex
