/*
 * Drives the storage service against a real folder: each fixture test starts on a new temporary
 * root, calls commit, load, recover and deleteTarget, and checks both the answer and the files
 * left on disk. Revisions tie the steps together, since a commit names the revision it expects to
 * find and carries a higher one, so taking a step out of a test breaks those after it. Damage is
 * made by writing to the store's files directly. The folder flush hook and the environment lie
 * outside the fixture, so a test that changes them has to put them back itself.
 */
#include "storage/service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/env.h"
#include "base/sync.h"
#include "platform/file_tag.h"
#include "storage/files.h"
#include "storage/test_support.h"

namespace kavrino::storage {
namespace service_test {

using testing::exists;
using testing::listNames;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// The extra text goes in raw before the closing brace, so it has to bring its own comma:
// chatDoc("c1", 2, ",\"t\":\"abcd\"") gives {"id":"c1","storageRevision":2,"t":"abcd"}. Nothing is
// escaped, and the exact bytes matter because tests compare them with what is on disk.
std::string chatDoc(const std::string& id, uint64_t rev, const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"storageRevision\":" + std::to_string(rev) + extra + "}";
}

class StorageServiceTest : public ::testing::Test {
 protected:
  // The root is empty at this point, so the first commit of a target expects revision 0.
  void SetUp() override { svc = *projectStorageService::create(dir.path()); }

  // The first number is the revision believed to be on disk, the second the one written into the
  // document: commitChat(5, 6) replaces revision 5 by 6. The closing false is the flag the
  // manifest test turns on to let an empty manifest through.
  FileAnswer commitChat(uint64_t expected, uint64_t rev, const std::string& chat = "c1") {
    std::string doc = chatDoc(chat, rev);
    return svc->commit("chat", "p1", chat, doc, expected, false);
  }
  // Spells the path out instead of asking resolve(), so a change of the folder layout makes tests
  // fail.
  std::string chatFile(const std::string& chat = "c1") { return dir / ("projects/p1/chats/" + chat + ".json"); }

  // Declared before the service because members are destroyed in reverse order: the fixture lets
  // go of the service first and the folder is removed after that.
  TempDir dir;
  std::shared_ptr<projectStorageService> svc;
};

TEST(StorageRoot, ComesFromTheTrimmedEnvironmentAndIsMadeAbsolute) {
  // A value of blanks alone counts as not set.
  base::env::set("KAVRINO_USERDATA", "  ");
  auto unset = defaultStorageService();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().text(), "KAVRINO_USERDATA is not set");

  base::env::set("KAVRINO_USERDATA", " rel/data ");
  auto svc = defaultStorageService();
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)->root(), std::filesystem::current_path().string() + "/rel/data");
  // The same root gives the same object. Two services on one root would not share the recovery
  // state, which a new service starts without.
  EXPECT_EQ(defaultStorageService()->get(), svc->get());
  // The variable is read at each call, so a new value leads to another root even after a service
  // was handed out.
  base::env::set("KAVRINO_USERDATA", "/elsewhere");
  EXPECT_EQ((*defaultStorageService())->root(), "/elsewhere");
  base::env::unset("KAVRINO_USERDATA");
}

TEST_F(StorageServiceTest, ResolvesTargetsInsideTheRoot) {
  // Kind and ids are trimmed before use, so this names the same file and key as the plain
  // spelling.
  auto chat = svc->resolve(" chat ", " p1 ", " c1 ");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->file, chatFile());
  // The key is the kind and the path relative to the root. stateForTesting() is asked with this
  // same string.
  EXPECT_EQ(chat->key, "chat:projects/p1/chats/c1.json");
  // A manifest has no ids, so they are ignored here, even "..", which is refused as a chat id
  // below.
  EXPECT_EQ(svc->resolve("manifest", "..", "x")->key, "manifest:projects/manifest.json");
  EXPECT_EQ(svc->resolve("settings", "", "")->file, dir / "settings.json");
  EXPECT_EQ(svc->resolve("notes", "", "").error().text(), "unsupported storage kind \"notes\"");
  EXPECT_EQ(svc->resolve("chat", "p/1", "c").error().text(), "invalid project_id");
  EXPECT_EQ(svc->resolve("chat", "p", "..").error().text(), "invalid chat_id");
}

TEST_F(StorageServiceTest, CommitNeedsTheCurrentRevisionAndAHigherOne) {
  // Leaving the expected revision out is not the same as passing 0: 0 says that no file is there
  // yet, while nothing at all is refused.
  auto missing = svc->commit("chat", "p1", "c1", chatDoc("c1", 1), std::nullopt, false);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.reply.Code, "STORAGE_REVISION_REQUIRED");

  // A first revision may be any number above zero. With no earlier file there is nothing to keep,
  // so no backup folder appears.
  auto first = commitChat(0, 5);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.reply.Status, "healthy");
  EXPECT_EQ(first.reply.Revision, 5u);
  EXPECT_FALSE(exists(chatFile() + ".backups"));

  struct Case {
    uint64_t expected, rev;
    int status;
    std::string code;
  };
  // Revision 5 is on disk. Expecting 0 is stale, whatever the new number; expecting 5 is right,
  // but 5 and 4 are not higher than it. Each refusal reports the stored 5, so a caller learns what
  // to build on.
  for (const Case& c : {Case{0, 6, 409, "STORAGE_STALE_REVISION"}, Case{5, 5, 409, "STORAGE_REVISION_NOT_INCREASING"},
                        Case{5, 4, 409, "STORAGE_REVISION_NOT_INCREASING"}}) {
    auto a = commitChat(c.expected, c.rev);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.reply.Code, c.code);
    EXPECT_EQ(a.reply.Revision, 5u);
    EXPECT_EQ(a.reply.ChatID, "c1");
  }
  EXPECT_EQ(commitChat(5, 6).status, 200);
  // The backup carries the revision it holds, 5, not the 6 that replaced it. Padding to 20 digits,
  // the length of the largest uint64_t, makes the order of names the order of revisions.
  auto backups = listNames(chatFile() + ".backups");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].starts_with("00000000000000000005-"));

  const std::pair<std::string, std::string> badContent[] = {
      {"", "content is required"},
      {R"({"id":"c1"})", "storageRevision must be greater than zero"},
      {R"({"id":"c2","storageRevision":9})", R"(chat id "c2" does not match target "c1")"},
      {"[]", "payload must be a JSON object"},
  };
  for (const auto& [doc, error] : badContent) {
    // The expected revision 6 is the current one, so the refusal comes from the content alone.
    auto a = svc->commit("chat", "p1", "c1", doc, 6, false);
    EXPECT_EQ(a.status, 400) << doc;
    EXPECT_EQ(a.reply.Code, "STORAGE_INVALID_CONTENT") << doc;
    EXPECT_EQ(a.reply.Error, error);
  }
  EXPECT_EQ(svc->commit("chat", "p1", "c1", std::nullopt, 6, false).reply.Error, "content is required");
  EXPECT_EQ(svc->commit("chat", "p/", "c1", chatDoc("c1", 7), 6, false).reply.Code, "STORAGE_INVALID_TARGET");
}

// The first commit has nothing to back up, so eleven commits make backups of revisions 1 to 10.
// Settings keep all ten; the chat keeps 8, 9 and 10.
TEST_F(StorageServiceTest, BackupsKeepTheNewestTenOrThreeForChats) {
  for (uint64_t rev = 1; rev <= 11; ++rev) {
    std::string doc = "{\"storageRevision\":" + std::to_string(rev) + "}";
    // Passing rev - 1 keeps the chain going: 0 for the first commit, 10 for the eleventh.
    ASSERT_EQ(svc->commit("settings", "", "", doc, rev - 1, false).status, 200);
    ASSERT_EQ(commitChat(rev - 1, rev).status, 200);
  }
  auto settings = listNames(dir / "settings.json.backups");
  ASSERT_EQ(settings.size(), 10u);
  EXPECT_TRUE(settings.front().starts_with("00000000000000000001-"));
  EXPECT_TRUE(settings.back().starts_with("00000000000000000010-"));
  auto chats = listNames(chatFile() + ".backups");
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_TRUE(chats.front().starts_with("00000000000000000008-"));
}

TEST_F(StorageServiceTest, ANonEmptyManifestIsNotReplacedByAnEmptyOneUnlessAsked) {
  const std::string withChat = R"({"version":2,"projects":[{"id":"p1","chatRefs":[{"id":"c1"}]}],"storageRevision":1})";
  const auto empty = [](int rev) { return R"({"version":2,"projects":[],"storageRevision":)" + std::to_string(rev) + "}"; };
  ASSERT_EQ(svc->commit("manifest", "", "", empty(1), 0, false).status, 200);
  // Replacing an empty manifest by an empty one loses nothing, so it needs no permission.
  EXPECT_EQ(svc->commit("manifest", "", "", empty(2), 1, false).status, 200);
  std::string two = withChat;
  // The 19 is the length of the searched text, quotes and colon included. The manifest with a chat
  // thus carries revision 3, which has to follow the empty one at 2.
  two.replace(two.find("\"storageRevision\":1"), 19, "\"storageRevision\":3");
  ASSERT_EQ(svc->commit("manifest", "x", "y", two, 2, false).status, 200);
  // The expected revision and the new one are both right, so only the loss of the project can be
  // the cause of the 409. The ids x and y are dropped, hence the empty ProjectID in the reply.
  auto refused = svc->commit("manifest", "x", "y", empty(4), 3, false);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.reply.Code, "STORAGE_DESTRUCTIVE_REPLACEMENT");
  EXPECT_EQ(refused.reply.Kind, "manifest");
  EXPECT_EQ(refused.reply.ProjectID, "");
  EXPECT_EQ(refused.reply.Revision, 3u);
  // The same document passes once the last argument is true.
  EXPECT_EQ(svc->commit("manifest", "", "", empty(4), 3, true).status, 200);
}

TEST_F(StorageServiceTest, LoadReportsEachTargetAsFound) {
  auto none = svc->load("settings", "", "");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.reply.Status, "missing");
  EXPECT_TRUE(none.reply.Content.empty());

  const std::string doc = "{ \"id\": \"c1\", \"storageRevision\": 3, \"n\": 1.50 }";
  ASSERT_EQ(svc->commit(" chat ", "p1", " c1 ", doc, 0, false).status, 200);
  // The document is stored byte for byte: blanks and the trailing zero of 1.50 would not survive
  // being parsed and written again.
  EXPECT_EQ(readText(chatFile()), doc);
  auto healthy = svc->load("chat", "p1", "c1");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.reply.Status, "healthy");
  EXPECT_EQ(healthy.reply.Revision, 3u);
  EXPECT_EQ(healthy.reply.Content, doc);

  // Names outside ASCII take the whole-root lock; they work the same.
  ASSERT_EQ(svc->commit("chat", "projé", "chät", chatDoc("chät", 1), 0, false).status, 200);
  EXPECT_EQ(svc->load("chat", "projé", "chät").reply.Revision, 1u);

  auto bad = svc->load("chat", "p1", "c/1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.reply.Code, "STORAGE_INVALID_TARGET");
  // An id that failed the check is not echoed back in the reply.
  EXPECT_EQ(bad.reply.ChatID, "");
}

TEST_F(StorageServiceTest, ADamagedFileIsQuarantinedAndRestoredFromTheNewestValidBackup) {
  ASSERT_EQ(commitChat(0, 1).status, 200);
  ASSERT_EQ(commitChat(1, 2).status, 200);
  ASSERT_EQ(commitChat(2, 3).status, 200);
  // The backups now hold revisions 1 and 2, as each commit saved the one before it. Revision 3 was
  // only in the file, so its content is gone and 2 is the newest that can return.
  writeText(chatFile(), "[garbage");
  auto a = svc->load("chat", "p1", "c1");
  EXPECT_EQ(a.status, 200);
  // Status tells what was found, Recovered what was done about it. The answer is still 200 because
  // usable content comes with it, though older than the last commit.
  EXPECT_EQ(a.reply.Status, "corrupt");
  EXPECT_TRUE(a.reply.Recovered);
  EXPECT_EQ(a.reply.Revision, 2u);
  EXPECT_EQ(a.reply.Content, chatDoc("c1", 2));
  EXPECT_NE(a.reply.Backup.find("/c1.json.backups/00000000000000000002-"), std::string::npos);
  EXPECT_EQ(readText(a.reply.Quarantine), "[garbage");
  EXPECT_EQ(readText(chatFile()), chatDoc("c1", 2));
  // The restored revision is the current one now, so number 3 can be used a second time.
  EXPECT_EQ(commitChat(2, 3).status, 200);

  // A file deleted by hand comes back from the backups, with nothing quarantined.
  std::filesystem::remove(chatFile());
  auto restored = svc->load("chat", "p1", "c1");
  EXPECT_EQ(restored.reply.Status, "corrupt");
  EXPECT_TRUE(restored.reply.Recovered);
  EXPECT_EQ(restored.reply.Revision, 2u);
  EXPECT_EQ(restored.reply.Quarantine, "");
}

TEST_F(StorageServiceTest, WithoutAValidBackupTheTargetStaysInRecoveryModeUntilRecovered) {
  ASSERT_EQ(commitChat(0, 6).status, 200);
  // Commits of 6, 7 and 8 leave backups of 6 and 7, so in the sorted list entry 0 is revision 6
  // and entry 1 is revision 7.
  ASSERT_EQ(commitChat(6, 7).status, 200);
  ASSERT_EQ(commitChat(7, 8).status, 200);
  // Backups of revisions 7 (now damaged) and 6; the file itself damaged.
  auto backups = listNames(chatFile() + ".backups");
  ASSERT_EQ(backups.size(), 2u);
  writeText(chatFile() + ".backups/" + backups[1], "{\"id\":\"c1\",\"storageRevision\":");
  const std::string sixth = chatFile() + ".backups/" + backups[0];
  // Under the longer name the copy is no longer taken for a backup. With 7 cut short as well, no
  // valid one remains, yet revision 6 can be put back later.
  std::filesystem::rename(sixth, sixth + ".aside");
  writeText(chatFile(), "not json");

  // The error describes the file itself, not the backups. This load also moves the damaged file
  // into quarantine and blocks the target.
  auto corrupt = svc->load("chat", "p1", "c1");
  EXPECT_EQ(corrupt.status, 409);
  EXPECT_EQ(corrupt.reply.Code, "STORAGE_CORRUPT");
  EXPECT_EQ(corrupt.reply.Error, "invalid JSON payload");
  EXPECT_FALSE(corrupt.reply.Quarantine.empty());
  EXPECT_TRUE(svc->stateForTesting("chat:projects/p1/chats/c1.json").blocked);

  // The file is gone by now, so expecting 0 would fit an absent chat. The block has to answer
  // first, or the commit would start the chat anew and pass over the backups.
  auto refused = commitChat(0, 9);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.reply.Code, "STORAGE_RECOVERY_REQUIRED");
  EXPECT_EQ(refused.reply.Status, "corrupt");
  // Deletion is refused too and leaves the backups, which a later recover() still needs.
  auto notDeleted = svc->deleteTarget("chat", "p1", "c1");
  EXPECT_EQ(notDeleted.status, 409);
  EXPECT_EQ(notDeleted.reply.Code, "STORAGE_RECOVERY_REQUIRED");
  EXPECT_TRUE(exists(chatFile() + ".backups"));

  // The first load took the file away, so this one finds it missing and gives a different error
  // with the same status.
  auto again = svc->load("chat", "p1", "c1");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.reply.Error, "primary file is missing and no valid backup is available");

  auto unavailable = svc->recover("chat", "p1", "c1");
  EXPECT_EQ(unavailable.status, 409);
  EXPECT_EQ(unavailable.reply.Code, "STORAGE_RECOVERY_UNAVAILABLE");

  std::filesystem::rename(sixth + ".aside", sixth);
  // Revision 7 is newer but still damaged, so recover() passes over it and takes 6. Success also
  // lifts the block, which the commit below depends on.
  auto recovered = svc->recover("chat", "p1", "c1");
  EXPECT_EQ(recovered.status, 200);
  EXPECT_EQ(recovered.reply.Status, "healthy");
  EXPECT_EQ(recovered.reply.Revision, 6u);
  EXPECT_EQ(recovered.reply.Content, chatDoc("c1", 6));
  EXPECT_EQ(commitChat(6, 9).status, 200);
}

TEST_F(StorageServiceTest, QuarantinedWithoutBackupsStaysCorruptAcrossLoads) {
  // Valid JSON, but the revision is a string, so the file counts as corrupt rather than as missing
  // a revision.
  writeText(dir / "settings.json", "{\"storageRevision\":\"x\"}");
  auto first = svc->load("settings", "", "");
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(first.reply.Error, "storageRevision must be an unsigned integer");
  // The file now lies in quarantine. Were the target reported as plainly missing, a caller would
  // take the lost settings for ones never written.
  auto second = svc->load("settings", "", "");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.reply.Error,
            "primary file is missing after corruption quarantine and no valid backup is available");
  EXPECT_EQ(second.reply.Quarantine, first.reply.Quarantine);

  // A fresh service (a restart) forgets the mode, but the damage is still found on disk.
  auto restarted = *projectStorageService::create(dir.path());
  EXPECT_EQ(restarted->load("settings", "", "").status, 409);
}

TEST_F(StorageServiceTest, ReadFailuresBlockTheTarget) {
  // writeText() creates parent folders, so settings.json becomes a folder. It exists but cannot be
  // read as a file, which has to be told apart from both missing and corrupt.
  writeText(dir / "settings.json/inner", "");
  auto a = svc->load("settings", "", "");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.reply.Status, "read_error");
  EXPECT_EQ(a.reply.Code, "STORAGE_READ_FAILED");
  EXPECT_TRUE(svc->stateForTesting("settings:settings.json").blocked);
  // The failed read blocked the target, so a commit is refused with the code of that failure.
  EXPECT_EQ(svc->commit("settings", "", "", "{\"storageRevision\":1}", 0, false).reply.Code, "STORAGE_READ_FAILED");

  // The same trick on the tombstone: when it cannot be read, the load must not guess whether the
  // chat was deleted.
  writeText(chatFile() + ".deleted/inner", "");
  auto tomb = svc->load("chat", "p1", "c1");
  EXPECT_EQ(tomb.status, 500);
  EXPECT_TRUE(tomb.reply.Error.starts_with("read tombstone: ")) << tomb.reply.Error;
}

TEST_F(StorageServiceTest, AFolderFlushFailureAfterTheRenameStillAnswersWritten) {
  ASSERT_EQ(commitChat(0, 1).status, 200);
  // The flush comes after the rename, when the new file is already in place. Answering with a
  // failure would leave the caller expecting revision 1 while 2 is stored, and its retry would be
  // refused as stale.
  setDirectorySyncForTesting([](const std::string&) { return base::Status(base::fail("sync storage directory: EIO")); });
  auto a = commitChat(1, 2);
  // Puts the real flush back before the checks, so the last commit and later tests run with it.
  setDirectorySyncForTesting(nullptr);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.reply.Revision, 2u);
  EXPECT_EQ(svc->load("chat", "p1", "c1").reply.Revision, 2u);
  EXPECT_EQ(commitChat(2, 3).status, 200);
}

TEST_F(StorageServiceTest, FailuresBeforeTheRenameLeaveThePreviousRevision) {
  ASSERT_EQ(commitChat(0, 1).status, 200);
  // The backup cannot be written.
  writeText(chatFile() + ".backups", "a file where the folder goes");
  // The backup is written before the file is replaced, so its failure ends the commit with
  // revision 1 untouched.
  auto backup = commitChat(1, 2);
  EXPECT_EQ(backup.status, 500);
  EXPECT_EQ(backup.reply.Code, "STORAGE_BACKUP_FAILED");
  EXPECT_EQ(readText(chatFile()), chatDoc("c1", 1));
  std::filesystem::remove(chatFile() + ".backups");

  // A tombstone that cannot be removed fails the commit instead of hiding it.
  writeText(chatFile() + ".deleted/inner", "");
  // The tombstone is a folder with a file in it, which a plain removal cannot take away. Expecting
  // 1 is still right, since the failed attempt before changed nothing.
  auto tomb = commitChat(1, 2);
  EXPECT_EQ(tomb.status, 500);
  EXPECT_EQ(tomb.reply.Code, "STORAGE_WRITE_FAILED");
  EXPECT_TRUE(tomb.reply.Error.starts_with("remove tombstone: ")) << tomb.reply.Error;
  EXPECT_EQ(readText(chatFile()), chatDoc("c1", 1));
  // The full listing shows that no temporary file stays behind. The backups folder is there
  // because the backup was made before the tombstone step failed.
  EXPECT_EQ(listNames(dir / "projects/p1/chats"), (std::vector<std::string>{"c1.json", "c1.json.backups", "c1.json.deleted"}));
}

TEST_F(StorageServiceTest, ACommitOverAnyTombstoneRemovesIt) {
  writeText(chatFile() + ".deleted", "not json at all");
  // The tombstone counts by being there: its text need not even be JSON.
  EXPECT_TRUE(svc->load("chat", "p1", "c1").reply.Deleted);
  ASSERT_EQ(commitChat(0, 1).status, 200);
  EXPECT_FALSE(exists(chatFile() + ".deleted"));
  auto a = svc->load("chat", "p1", "c1");
  EXPECT_EQ(a.reply.Status, "healthy");
  EXPECT_FALSE(a.reply.Deleted);
}

TEST_F(StorageServiceTest, WritersToDifferentChatsDoNotWaitForEachOther) {
  // The chat needs a first revision while the real flush is in place; the commit that gets held up
  // is the second one.
  ASSERT_EQ(commitChat(0, 1, "slow").status, 200);
  base::OneShotEvent entered, release;
  setDirectorySyncForTesting([&](const std::string& dir) -> base::Status {
    // Only a flush of p1's chats folder is held up, so p2 and the settings, which lie in other
    // folders, pass through. Once release has fired nothing waits here, which lets the second
    // commit in p1 finish.
    if (dir.ends_with("/p1/chats") && !release.fired()) {
      entered.fire();
      release.wait();
    }
    return {};
  });
  // Needs a thread of its own: run lazily, the commit would only start at get(), and entered would
  // never fire.
  auto slow = std::async(std::launch::async, [&] { return commitChat(1, 2, "slow"); });
  // From here on the slow commit is known to be inside its write. Without this wait the other
  // commits could finish before it began and prove nothing.
  ASSERT_TRUE(entered.waitFor(std::chrono::seconds(30)));
  // A commit of another project's chat and of the settings go through while the slow
  // one is still inside its write.
  EXPECT_EQ(svc->commit("chat", "p2", "other", chatDoc("other", 1), 0, false).status, 200);
  EXPECT_EQ(svc->commit("settings", "", "", "{\"storageRevision\":1}", 0, false).status, 200);
  // A spelling that a case-insensitive file system would give the same file shares the
  // slow commit's lock; it goes through once that one is done.
  auto same = std::async(std::launch::async, [&] { return svc->commit("chat", "p1", "SLOW", chatDoc("SLOW", 3), 0, false); });
  release.fire();
  EXPECT_EQ(slow.get().status, 200);
  // The result is not checked because it depends on the file system. Where both spellings are one
  // file, expecting 0 is stale after revision 2; elsewhere this is a new chat.
  same.get();
  // The hook refers to the two local events, so it has to be cleared before they go out of scope,
  // and after both commits are done with it.
  setDirectorySyncForTesting(nullptr);
  EXPECT_EQ(svc->load("chat", "p1", "slow").reply.Revision, 2u);
}


// Files that other targets, older versions or a hand may have left in the store: each
// target gets its own answer and no other target is touched.
TEST_F(StorageServiceTest, NamesThatBeginLikeAnotherTargetsQuarantineAreNotIts) {
  // A chat whose stored name begins like a's quarantine copies, left by an older version.
  writeText(chatFile("a.json.corrupt-1"), chatDoc("a.json.corrupt-1", 1));
  writeText(chatFile("a.json.corrupt-1") + ".backups/00000000000000000001-x.json", chatDoc("a.json.corrupt-1", 1));
  ASSERT_EQ(commitChat(0, 1, "a").status, 200);
  // The other chat's file is a.json.corrupt-1.json. Matching on the beginning a.json.corrupt-
  // alone would take it for a quarantine copy of a and treat it as part of that chat.
  ASSERT_EQ(svc->deleteTarget("chat", "p1", "a").status, 200);
  EXPECT_EQ(readText(chatFile("a.json.corrupt-1")), chatDoc("a.json.corrupt-1", 1));
  EXPECT_TRUE(exists(chatFile("a.json.corrupt-1") + ".backups"));

  // A chat b beside such a name is simply missing, not corrupt.
  writeText(chatFile("b.json.corrupt-7"), "{}");
  auto b = svc->load("chat", "p1", "b");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.reply.Status, "missing");
  EXPECT_EQ(commitChat(0, 1, "b").status, 200);

  // A project folder named like a quarantined manifest.
  writeText(dir / "projects/manifest.json.corrupt-1/chats/x.json", chatDoc("x", 1));
  // The entry with the matching name is a folder that holds another project's chats, so it is no
  // sign of a damaged manifest.
  auto manifest = svc->load("manifest", "", "");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.reply.Status, "missing");

  // New targets cannot take such names at all.
  for (auto [project, chat] : {std::pair{"p1", "a.json.corrupt-2"}, {"manifest.json.corrupt-1", "c"}, {"p1", "c.backups"},
                               {"p1", "c.json.deleted"}, {"p1", "c.tmp"}}) {
    // The document matches its id and 0 suits a new chat, so the name is the only reason left for
    // the refusal.
    auto refused = svc->commit("chat", project, chat, chatDoc(chat, 1), 0, false);
    EXPECT_EQ(refused.status, 400) << project << "/" << chat;
    EXPECT_EQ(refused.reply.Code, "STORAGE_INVALID_TARGET");
  }
}

TEST_F(StorageServiceTest, RecoverOfAHealthyTargetKeepsItsNewestRevisionAsABackup) {
  for (uint64_t rev = 1; rev <= 3; ++rev) ASSERT_EQ(commitChat(rev - 1, rev).status, 200);
  // The file is healthy at revision 3 and the backups hold 1 and 2. recover() goes back to the
  // newest backup all the same, not to what is in the file.
  auto recovered = svc->recover("chat", "p1", "c1");
  ASSERT_EQ(recovered.status, 200);
  EXPECT_EQ(recovered.reply.Revision, 2u);
  EXPECT_EQ(readText(chatFile()), chatDoc("c1", 2));
  auto backups = svc->listBackups("chat", "p1", "c1");
  ASSERT_TRUE(backups);
  ASSERT_FALSE(backups->empty());
  // listBackups() gives the newest first, unlike listNames(), which sorts upwards. Revision 3 was
  // saved before being replaced, so going back to 2 loses nothing.
  EXPECT_EQ(readText(backups->front()), chatDoc("c1", 3));
  EXPECT_EQ(commitChat(2, 4).status, 200);
}

TEST_F(StorageServiceTest, ChatIdsWhoseDerivedNamesWouldBeTooLongAreRefused) {
  // The quarantine copy {id}.json.corrupt-{19 digits} is the longest name a chat gets.
  const std::string longest(255 - 33, 'l');
  // The suffix .json.corrupt- has 14 characters and the number 19, together 33, so 222 remain for
  // the id in a name of 255.
  ASSERT_EQ(commitChat(0, 1, longest).status, 200);
  // Gives the chat a backup of revision 1, which the load after the damage restores.
  ASSERT_EQ(commitChat(1, 2, longest).status, 200);
  writeText(chatFile(longest), "damaged");
  auto restored = svc->load("chat", "p1", longest);
  EXPECT_TRUE(restored.reply.Recovered);
  // Shows that a quarantine name of the full 255 characters can really be created.
  EXPECT_FALSE(restored.reply.Quarantine.empty());
  ASSERT_EQ(commitChat(1, 3, longest).status, 200);
  EXPECT_EQ(svc->deleteTarget("chat", "p1", longest).status, 200);
  // These are 223, 243 and 250. Even 250 letters with .json make a file name of just 255, but the
  // id is refused up front, as the chat could be written and later not be quarantined.
  for (size_t n : {longest.size() + 1, size_t{243}, size_t{250}}) {
    auto refused = commitChat(0, 1, std::string(n, 'l'));
    EXPECT_EQ(refused.status, 400) << n;
    EXPECT_EQ(refused.reply.Error, "invalid chat_id") << n;
  }
}

TEST_F(StorageServiceTest, AFifoInPlaceOfAFileIsRefusedWithoutBlocking) {
  std::filesystem::create_directories(dir / "projects/p1/chats");
  // Opening a fifo for reading normally waits until someone opens it for writing, and here nobody
  // does.
  ASSERT_EQ(::mkfifo(chatFile("pipe").c_str(), 0600), 0);
  // A promise and a detached thread rather than std::async, whose future waits in its destructor:
  // a hanging load would then hang the test too instead of failing it after ten seconds.
  auto done = std::make_shared<std::promise<FileAnswer>>();
  // Service and promise are captured by value, so they stay alive for the thread even if the test
  // gives up first.
  std::thread([svc = svc, done] { done->set_value(svc->load("chat", "p1", "pipe")); }).detach();
  auto answer = done->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "load blocked on the fifo";
  auto got = answer.get();
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.reply.Code, "STORAGE_READ_FAILED");
  EXPECT_EQ(commitChat(0, 1, "other").status, 200);
}

TEST_F(StorageServiceTest, LinkedFoldersInsideTheStoreAreRefused) {
  ASSERT_EQ(commitChat(0, 1).status, 200);
  // In p2 the project folder is the link, in p3 only the chats folder inside a real one. Either
  // would give p1's file a second path, and so a second key for the same chat.
  std::filesystem::create_symlink(dir / "projects/p1", dir / "projects/p2");
  std::filesystem::create_directories(dir / "projects/p3");
  std::filesystem::create_directory_symlink(dir / "projects/p1/chats", dir / "projects/p3/chats");
  for (const char* project : {"p2", "p3"}) {
    auto load = svc->load("chat", project, "c1");
    EXPECT_EQ(load.status, 400) << project;
    EXPECT_EQ(load.reply.Code, "STORAGE_INVALID_TARGET") << project;
    // Through the link, revision 2 over 1 would be a valid step, so the 400 can only come from the
    // link.
    EXPECT_EQ(svc->commit("chat", project, "c1", chatDoc("c1", 2), 1, false).status, 400) << project;
    EXPECT_EQ(svc->recover("chat", project, "c1").status, 400) << project;
    EXPECT_EQ(svc->deleteTarget("chat", project, "c1").status, 400) << project;
  }
  EXPECT_EQ(readText(chatFile()), chatDoc("c1", 1));
  EXPECT_EQ(svc->load("chat", "p1", "c1").reply.Revision, 1u);
}

// ---- loads of what the store wrote itself ----

// The store marks the files it wrote on file systems with tags; elsewhere every file is
// checked, and the marks are not there to test.
bool tagsWork(const std::string& dir) {
  // Support for tags depends on the file system, so the probe is made in the folder under test and
  // removed again.
  const std::string probe = dir + "/tag-probe";
  writeText(probe, "x");
  bool ok = platform::writeFileTag(probe, "kavrino.probe", "1");
  std::filesystem::remove(probe);
  return ok;
}

// The same bytes put back through a new file, as an editor that saves by rename would:
// whatever the store knew of the old file does not come with them.
void rewriteByHand(const std::string& path, const std::string& bytes) {
  writeText(path + ".by-hand", bytes);
  std::filesystem::rename(path + ".by-hand", path);
}

// The reply's text as it is written when nothing is known of the content's form, that is
// after the file was checked and the content compacted as it is sent.
std::string checkedReplyText(storageFileResponse r) {
  // The reply came in by value, so the caller's own copy keeps its form.
  r.ContentForm.reset();
  return encodeJSON(r);
}

TEST_F(StorageServiceTest, LoadsOfWhatTheStoreWroteAnswerAsACheckOfTheFileWould) {
  const bool marks = tagsWork(dir.path());
  // Entry n has to carry revision n, because the loop commits them as one chain. Between them they
  // cover blanks of each kind, numbers whose spelling must survive, HTML characters, escapes and
  // bytes that are not valid UTF-8.
  const std::string docs[] = {
      chatDoc("c1", 1),
      "{\n\t\"id\": \"c1\",\r\n  \"storageRevision\" : 2 ,\"n\":[1.50, -0, 1e+5, true, null, {}], \"t\": \"\" }\n",
      R"({"id":"c1","storageRevision":3,"html":"<p class=\"x\">a && b</p>","esc":"\u003c\/\\\"\u00e9"})",
      "{\"id\":\"c1\",\"storageRevision\":4,\"seps\":\"\xe2\x80\xa8\xe2\x80\xa9\",\"bad\":\"\xff\xc3\","
      "\"ok\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}",
      // A later duplicate member wins.
      "  {\"storageRevision\":1,\"id\":\"c1\",\"storageRevision\":5}  ",
      // As long compacted as written: five blanks dropped, one < escaped.
      "{\"id\":\"c1\",     \"storageRevision\":6,\"a\":\"<\"}",
  };
  uint64_t revision = 0;
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    ASSERT_EQ(svc->commit("chat", "p1", "c1", doc, revision, false).status, 200);
    ++revision;
    auto marked = svc->load("chat", "p1", " c1");
    EXPECT_EQ(marked.status, 200);
    EXPECT_EQ(marked.reply.Revision, revision);
    EXPECT_EQ(marked.reply.Content, doc);
    // The form is known only when the file bears the store's mark. Without tags both loads take
    // the checking path and the comparison below holds trivially.
    EXPECT_EQ(marked.reply.ContentForm.has_value(), marks);

    // Same bytes, no mark: the next load has to check the file, which gives the reply the marked
    // one is measured against.
    rewriteByHand(chatFile(), doc);
    auto checked = svc->load("chat", "p1", " c1");
    EXPECT_FALSE(checked.reply.ContentForm);
    EXPECT_EQ(checked.status, marked.status);
    // Compares the text as sent, since the two replies differ in ContentForm by design. Both loads
    // use the same spelling of the id, so nothing else in them may differ.
    EXPECT_EQ(encodeJSON(marked.reply), encodeJSON(checked.reply));
  }
}

TEST_F(StorageServiceTest, ARestoredCopyAnswersAsACheckOfItWould) {
  const bool marks = tagsWork(dir.path());
  // The blanks and the HTML characters make the text as sent differ from the text as stored, so a
  // wrong form would show.
  const std::string first = R"({ "id": "c1", "storageRevision": 1, "t": "<b> & </b>" })";
  ASSERT_EQ(svc->commit("chat", "p1", "c1", first, 0, false).status, 200);
  ASSERT_EQ(commitChat(1, 2).status, 200);
  writeText(chatFile(), "[damaged");
  auto restored = svc->load("chat", "p1", "c1");
  ASSERT_EQ(restored.status, 200);
  EXPECT_TRUE(restored.reply.Recovered);
  EXPECT_EQ(restored.reply.Content, first);
  EXPECT_EQ(encodeJSON(restored.reply), checkedReplyText(restored.reply));

  // The copy written back is known as any other write: its next load answers the same.
  auto again = svc->load("chat", "p1", "c1");
  EXPECT_EQ(again.reply.ContentForm.has_value(), marks);
  rewriteByHand(chatFile(), first);
  EXPECT_EQ(encodeJSON(again.reply), encodeJSON(svc->load("chat", "p1", "c1").reply));

  // The restore went back to revision 1, so that is what this commit expects. It also backs up the
  // first document again, and recover() then returns that one rather than 3.
  ASSERT_EQ(commitChat(1, 3).status, 200);
  auto recovered = svc->recover("chat", "p1", "c1");
  ASSERT_EQ(recovered.status, 200);
  EXPECT_EQ(recovered.reply.Content, first);
  EXPECT_EQ(encodeJSON(recovered.reply), checkedReplyText(recovered.reply));
}

// Whatever the store knew of a file holds only for the bytes it wrote there: an edit in
// place (even one that keeps the size and the modification time), a write cut short, or
// the file of another target put in its place is checked as any file would be.
TEST_F(StorageServiceTest, AFileChangedBehindTheStoresBackIsCheckedAgain) {
  auto editInPlace = [&](const std::string& from, const std::string& to) {
    // With another length the write would run over the bytes that follow, or change the size that
    // is meant to stay.
    ASSERT_EQ(from.size(), to.size());
    struct stat before {};
    ASSERT_EQ(::stat(chatFile().c_str(), &before), 0);
    std::string text = readText(chatFile());
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    // Opened for reading and writing without truncation, so it stays the same file and keeps the
    // tags on it.
    std::fstream f(chatFile(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(to.data(), static_cast<std::streamsize>(to.size()));
    // Closing writes out the buffered bytes, which moves the modification time, so it has to come
    // before the old times are put back.
    f.close();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, chatFile().c_str(), times, 0), 0);
  };

  ASSERT_EQ(commitChat(0, 1).status, 200);
  // Also leaves a backup of revision 1, the one both restores below fall back on.
  ASSERT_EQ(svc->commit("chat", "p1", "c1", chatDoc("c1", 2, ",\"t\":\"abcd\""), 1, false).status, 200);
  // The edited document is still valid, so the load must give the 7 now in the file and not the 2
  // the store wrote.
  editInPlace("\"storageRevision\":2", "\"storageRevision\":7");
  auto edited = svc->load("chat", "p1", "c1");
  EXPECT_EQ(edited.status, 200);
  EXPECT_EQ(edited.reply.Revision, 7u);

  // Moves the closing quote two places forward: still six characters, but no longer JSON.
  editInPlace("\"abcd\"", "\"ab\"cd");
  auto broken = svc->load("chat", "p1", "c1");
  EXPECT_EQ(broken.status, 200);
  EXPECT_TRUE(broken.reply.Recovered);
  EXPECT_EQ(broken.reply.Revision, 1u);
  EXPECT_FALSE(broken.reply.Quarantine.empty());

  ASSERT_EQ(svc->commit("chat", "p1", "c1", chatDoc("c1", 2, ",\"t\":\"abcd\""), 1, false).status, 200);
  // Ten bytes leave {"id":"c1" without the closing brace.
  std::filesystem::resize_file(chatFile(), 10);
  auto cut = svc->load("chat", "p1", "c1");
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.reply.Recovered);
  EXPECT_EQ(cut.reply.Revision, 1u);

  // The file of chat c1 with everything the store wrote with it, under another chat's
  // name and in the manifest's place: neither is a valid document there.
  const std::string tagName = "kavrino.storage-mark";
  auto tag = platform::readFileTag(chatFile(), tagName);
  for (const std::string& other : {chatFile("C1"), dir / "projects/manifest.json"}) {
    std::filesystem::copy_file(chatFile(), other);
    // The tag is put on by hand so that the test does not depend on whether copying a file carries
    // tags along.
    if (tag) {
      ASSERT_TRUE(platform::writeFileTag(other, tagName, *tag));
    }
  }
  // The text names c1 while the target is C1, and no backup exists under that name. Trusting the
  // copied mark would have handed out another chat's content.
  auto alias = svc->load("chat", "p1", "C1");
  EXPECT_EQ(alias.status, 409);
  EXPECT_EQ(alias.reply.Code, "STORAGE_CORRUPT");
  auto manifest = svc->load("manifest", "", "");
  EXPECT_EQ(manifest.status, 409);
  EXPECT_EQ(manifest.reply.Error, "manifest version must be 2");
}

}  // namespace
}  // namespace kavrino::storage
