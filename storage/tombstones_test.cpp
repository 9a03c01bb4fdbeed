/*
 * Runs the storage service on a temporary folder and checks deletion and the orphan sweep through
 * its answers and through what is left on disk. StorageDeleteTest opens the service and records
 * calls to the attachments hook; StorageSweepTest adds a manifest with one listed chat and builds
 * backup folders of a chosen age. Ages come from file times compared with the now passed to the
 * sweep, so no test has to wait. A service completes only one sweep, so a test that needs another
 * opens a second service on the same folder.
 */
#include "storage/tombstones.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/json.h"
#include "storage/service.h"
#include "storage/test_support.h"

namespace kavrino::storage {
namespace tombstones_test {

using testing::exists;
using testing::listNames;
using testing::readText;
using testing::TempDir;
using testing::writeText;

using SystemTime = std::chrono::system_clock::time_point;

// The id is pasted in without escaping, so it must not contain quotes or backslashes.
std::string chatDoc(const std::string& id, uint64_t rev) {
  return "{\"id\":\"" + id + "\",\"storageRevision\":" + std::to_string(rev) + "}";
}

// Sets access and modification time alike, on the entry itself rather than a link's target, which
// matches the lstat in the staleness check.
void setMtime(const std::string& path, SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Seconds and the remaining nanoseconds: 1500000000 becomes 1 and 500000000.
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class StorageDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = *projectStorageService::create(dir.path());
    // The hook is shared by the whole process and captures this fixture, so TearDown has to
    // replace it before the fixture is destroyed.
    removeChatAttachmentsHook() = [this](const std::string& chat) { attachmentsRemoved.push_back(chat); };
  }
  void TearDown() override { removeChatAttachmentsHook() = [](const std::string&) {}; }

  // Names go into the path as given; a test that wants an encoded folder passes the encoded form,
  // such as "my%20proj".
  std::string chatFile(const std::string& project, const std::string& chat) {
    return dir / ("projects/" + project + "/chats/" + chat + ".json");
  }
  // Parses the raw file instead of calling readStorageTombstone, so the key names on disk are
  // tested too.
  base::Json tombstone(const std::string& file) { return *base::parseJson(readText(file + ".deleted")); }

  // Declared before svc and therefore destroyed after it, so the folder outlives the fixture's
  // hold on the service.
  TempDir dir;
  std::shared_ptr<projectStorageService> svc;
  std::vector<std::string> attachmentsRemoved;
};

TEST_F(StorageDeleteTest, OnlyChatsCanBeDeleted) {
  // The leading space in " manifest" shows that the reply and its message repeat the kind
  // untrimmed.
  for (const char* kind : {"settings", " manifest", "other"}) {
    auto a = svc->deleteTarget(kind, "p", "c");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.reply.Code, "STORAGE_DELETE_UNSUPPORTED");
    EXPECT_EQ(a.reply.Error, "storage kind " + base::jsonQuote(kind) + " cannot be deleted");
    EXPECT_EQ(a.reply.Kind, kind);
  }
  // The kind is accepted here, so the refusal comes from resolving the chat identifier with its
  // colon.
  EXPECT_EQ(svc->deleteTarget("chat", "p", "a:b").reply.Code, "STORAGE_INVALID_TARGET");
}

TEST_F(StorageDeleteTest, DeleteTombstonesAndPurgesTheChatUntilACommitRecreatesIt) {
  const std::string file = chatFile("p1", "c1");
  // Three revisions, each commit passing the one before its own (0, 1, 2), so backups made on the
  // way must disappear with the chat.
  for (uint64_t rev = 1; rev <= 3; ++rev) ASSERT_EQ(svc->commit("chat", "p1", "c1", chatDoc("c1", rev), rev - 1, false).status, 200);
  writeText(file + ".corrupt-1", "old damage");

  // The stray spaces separate the two spellings: the reply repeats " p1", while the hook and the
  // tombstone get the resolved identifiers.
  auto deleted = svc->deleteTarget("chat", " p1", "c1 ");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.reply.Status, "missing");
  EXPECT_TRUE(deleted.reply.Deleted);
  EXPECT_EQ(deleted.reply.ProjectID, " p1");
  EXPECT_EQ(attachmentsRemoved, std::vector<std::string>{"c1"});
  // One name left proves that the chat file, its backup folder and the planted .corrupt-1 copy
  // were all removed.
  EXPECT_EQ(listNames(dir / "projects/p1/chats"), std::vector<std::string>{"c1.json.deleted"});
  auto t = tombstone(file);
  EXPECT_EQ(t["version"], 1);
  EXPECT_EQ(t["state"], "complete");
  EXPECT_EQ(t["source"], "delete");
  EXPECT_EQ(t["projectId"], "p1");
  EXPECT_EQ(t["chatId"], "c1");
  EXPECT_TRUE(t["deletedAt"].get<std::string>().ends_with("Z"));

  auto load = svc->load("chat", "p1", "c1");
  EXPECT_EQ(load.status, 200);
  EXPECT_TRUE(load.reply.Deleted);
  EXPECT_EQ(load.reply.Status, "missing");
  // A deleted chat is not brought back by recovery; only a new commit does that, as checked below.
  auto recover = svc->recover("chat", "p1", "c1");
  EXPECT_EQ(recover.status, 409);
  EXPECT_EQ(recover.reply.Code, "STORAGE_DELETED");
  EXPECT_TRUE(svc->listBackups("chat", "p1", "c1")->empty());

  // Revision 1 is accepted although the chat had reached 3, because no file is left to compare
  // with. The commit also clears the tombstone.
  EXPECT_EQ(svc->commit("chat", "p1", "c1", chatDoc("c1", 1), 0, false).status, 200);
  EXPECT_FALSE(exists(file + ".deleted"));
  EXPECT_EQ(svc->load("chat", "p1", "c1").reply.Status, "healthy");
}

// Covers the ENOENT paths of the purge: there is no chat file and no backup folder, and the second
// call meets only its own marker.
TEST_F(StorageDeleteTest, DeletingAChatNeverStoredLeavesACompleteTombstone) {
  auto a = svc->deleteTarget("chat", "p9", "ghost");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.reply.Deleted);
  EXPECT_EQ(tombstone(chatFile("p9", "ghost"))["state"], "complete");
  EXPECT_EQ(svc->deleteTarget("chat", "p9", "ghost").status, 200);
}

TEST_F(StorageDeleteTest, AnInterruptedPurgeStillReadsAsDeleted) {
  const std::string file = chatFile("p1", "c1");
  ASSERT_EQ(svc->commit("chat", "p1", "c1", chatDoc("c1", 4), 0, false).status, 200);
  // Recreates the state after the purge's first step: marker written, chat file not yet removed.
  ASSERT_TRUE(writeStorageTombstone(file + ".deleted", "pending", "delete", "p1", "c1"));
  EXPECT_TRUE(svc->load("chat", "p1", "c1").reply.Deleted);
  // The old file is still there, so a commit is judged against it.
  EXPECT_EQ(svc->commit("chat", "p1", "c1", chatDoc("c1", 5), 0, false).reply.Code, "STORAGE_STALE_REVISION");
  // Deleting again finishes the interrupted purge.
  EXPECT_EQ(svc->deleteTarget("chat", "p1", "c1").status, 200);
  EXPECT_FALSE(exists(file));
}

// A root with a manifest that lists chat "keep" of project p1.
class StorageSweepTest : public StorageDeleteTest {
 protected:
  void SetUp() override {
    // The service is created before the manifest exists; this works because the sweep reads the
    // manifest when it is called.
    StorageDeleteTest::SetUp();
    writeManifest(R"({"version":2,"projects":[{"id":"p1","chatRefs":[{"id":"keep"}]}]})");
  }
  void writeManifest(const std::string& text) { writeText(dir / "projects/manifest.json", text); }
  // A backup folder for a chat whose own file is gone, last touched at `when`.
  std::string orphan(const std::string& project, const std::string& chat, SystemTime when) {
    std::string backups = chatFile(project, chat) + ".backups";
    std::string copy = backups + "/00000000000000000001-x.json";
    writeText(copy, chatDoc(chat, 1));
    // Only the copy is dated back. The staleness check looks at the entries, not at the folder's
    // own time.
    setMtime(copy, when);
    return backups;
  }

  // Taken once per test, so each age is exact against the now given to the sweep.
  SystemTime now = std::chrono::system_clock::now();
  SystemTime dayAgo = now - std::chrono::hours(25);
};

// All cases share one service, so the successful run at the end also proves that no skip used up
// its sweep. The list holding a bare 7 makes manifestChatIndex return nullopt, which is reported
// as manifest_empty too.
TEST_F(StorageSweepTest, SkipsWhenTheManifestCannotBeTrustedAndRunsAgainLater) {
  orphan("p1", "gone", dayAgo);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { std::filesystem::remove(dir / "projects/manifest.json"); }, "manifest_unavailable"},
      {[&] { writeManifest(R"({"version":1,"projects":[]})"); }, "manifest_invalid"},
      {[&] { writeManifest(R"({"version":2,"projects":[{"id":"p1","chats":[]}]})"); }, "manifest_empty"},
      {[&] { writeManifest(R"({"version":2,"projects":[{"id":"p1","chats":[7]}]})"); }, "manifest_empty"},
      {[&] {
         // Puts a good manifest back first, so the quarantined copy is the only reason left to
         // skip.
         writeManifest(R"({"version":2,"projects":[{"id":"p1","chats":[{"id":"keep"}]}]})");
         writeText(dir / "projects/manifest.json.corrupt-1", "");
       },
       "manifest_quarantined"},
  };
  for (const auto& [setup, reason] : cases) {
    setup();
    auto a = svc->sweepOrphanedChatBackups(now);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.reply.Success);
    EXPECT_EQ(a.reply.Skipped, reason);
    EXPECT_EQ(a.reply.Swept, 0);
  }
  std::filesystem::remove(dir / "projects/manifest.json.corrupt-1");

  // Loading damaged settings puts them into recovery, and one blocked target of any kind holds
  // back the sweep of chats.
  writeText(dir / "settings.json", "broken");
  ASSERT_EQ(svc->load("settings", "", "").status, 409);
  EXPECT_EQ(svc->sweepOrphanedChatBackups(now).reply.Skipped, "recovery_blocked");
  ASSERT_EQ(svc->commit("settings", "", "", "{\"storageRevision\":1}", 0, false).status, 409);
  // Planted by hand so that recover has a copy to restore and the block is lifted.
  writeText(dir / "settings.json.backups/00000000000000000001-x.json", "{\"storageRevision\":1}");
  ASSERT_EQ(svc->recover("settings", "", "").status, 200);

  auto ran = svc->sweepOrphanedChatBackups(now);
  EXPECT_EQ(ran.reply.Skipped, "");
  EXPECT_EQ(ran.reply.Swept, 1);
  EXPECT_EQ(svc->sweepOrphanedChatBackups(now).reply.Skipped, "already_swept");
}

TEST_F(StorageSweepTest, PurgesOnlyStaleUnlistedOrphans) {
  orphan("p1", "stale", dayAgo);
  orphan("p1", "keep", dayAgo);                                           // listed in chatRefs
  orphan("p1", "recent", now - std::chrono::hours(23));                   // touched within a day
  std::string mixed = orphan("p1", "mixed", dayAgo);                      // one entry is recent
  // Written just now, so this second entry is far younger than a day and protects the folder.
  writeText(mixed + "/00000000000000000002-y.json", "{}");
  std::filesystem::create_directories(chatFile("p1", "empty") + ".backups");  // nothing in it
  orphan("p1", "alive", dayAgo);
  writeText(chatFile("p1", "alive"), chatDoc("alive", 2));                // its file still exists
  orphan("unlisted", "lost", dayAgo);                                     // project not in the manifest

  auto a = svc->sweepOrphanedChatBackups(now);
  EXPECT_EQ(a.reply.Swept, 1);
  // The six folders under p1 are counted whatever their fate; "lost" is not, because its project
  // is unlisted and its chats folder is never listed.
  EXPECT_EQ(a.reply.Examined, 6);
  EXPECT_FALSE(exists(chatFile("p1", "stale") + ".backups"));
  auto t = tombstone(chatFile("p1", "stale"));
  EXPECT_EQ(t["source"], "sweep");
  EXPECT_EQ(t["state"], "complete");
  for (const char* kept : {"keep", "recent", "mixed", "empty", "alive"}) {
    EXPECT_TRUE(exists(chatFile("p1", kept) + ".backups")) << kept;
  }
  EXPECT_TRUE(exists(chatFile("unlisted", "lost") + ".backups"));
  // The sweep purges without calling the attachments hook, unlike deleteTarget.
  EXPECT_TRUE(attachmentsRemoved.empty());
}

TEST_F(StorageSweepTest, MatchesPercentEncodedFolderNames) {
  writeManifest(R"({"version":2,"projects":[{"id":"my proj","chats":[{"id":"a b"}]}]})");
  // "x%2By" decodes to "x+y", which the manifest does not list, so this one is swept.
  orphan("my%20proj", "x%2By", dayAgo);
  orphan("my%20proj", "a%20b", dayAgo);  // the listed chat, under its encoded name
  auto a = svc->sweepOrphanedChatBackups(now);
  EXPECT_EQ(a.reply.Swept, 1);
  auto t = tombstone(chatFile("my%20proj", "x%2By"));
  EXPECT_EQ(t["projectId"], "my proj");
  EXPECT_EQ(t["chatId"], "x+y");
  // "%zz" is no valid escape, so the whole input comes back, and "+" does not turn into a space.
  EXPECT_EQ(decodeStorageSegment("a+b%zz"), "a+b%zz");
}

TEST_F(StorageSweepTest, StopsAtTwoHundredPurgesAndThenOnlyOnce) {
  // Three digits make name order equal number order, so the 200 purged folders are o000 to o199
  // and o200 is the one that meets the cap.
  for (int i = 0; i < 250; ++i) orphan("p1", fmt::format("o{:03}", i), dayAgo);
  auto first = svc->sweepOrphanedChatBackups(now);
  EXPECT_EQ(first.reply.Swept, 200);
  EXPECT_EQ(first.reply.Examined, 201);
  EXPECT_EQ(first.reply.Skipped, "");
  EXPECT_TRUE(exists(chatFile("p1", "o200") + ".backups"));
  EXPECT_FALSE(exists(chatFile("p1", "o199") + ".backups"));
  auto second = svc->sweepOrphanedChatBackups(now);
  EXPECT_EQ(second.reply.Skipped, "already_swept");
  EXPECT_EQ(second.reply.Examined, 0);
  // A new service (a new process) sweeps again.
  auto next = (*projectStorageService::create(dir.path()))->sweepOrphanedChatBackups(now);
  // 250 orphans less the 200 already purged.
  EXPECT_EQ(next.reply.Swept, 50);
}

TEST(ManifestChatIndex, ReadsBothListsAndRefusesOtherShapes) {
  auto index = manifestChatIndex(
      R"({"projects":[{"id":"p1","chatRefs":[{"id":"a"},{"id":""}],"chats":[{"id":"b"},null]},{"id":" ","chats":[{"id":"c"}]},{"id":"p2"}]})");
  ASSERT_TRUE(index);
  // The project with the blank id is dropped. p2 stays with an empty set although it has neither
  // list.
  EXPECT_EQ(index->size(), 2u);
  EXPECT_EQ(index->at("p1"), (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_TRUE(index->at("p2").empty());
  // Bare strings in a chat list, like a numeric project id, reject the whole manifest.
  EXPECT_FALSE(manifestChatIndex(R"({"projects":[{"id":"p1","chats":["a"]}]})"));
  EXPECT_FALSE(manifestChatIndex(R"({"projects":[{"id":1}]})"));
}

}  // namespace
}  // namespace kavrino::storage
