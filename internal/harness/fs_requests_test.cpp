/*
 * Runs file requests in-process against throwaway folders and compares the resolved paths, answers
 * and error texts. The path tests call ResolvePath and ResolveWorkdir directly with the temporary
 * folder redirected; the others go through run(), which hands a message straight to
 * executeKavrinoHarnessFSRequest, so no connection or reply function takes part. Requests within
 * one test share a folder and run in order, so later checks rely on files that earlier ones
 * created, moved or deleted. The write hook is shared by the whole process, so the test that sets
 * it also clears it.
 */
#include "internal/harness/fs_requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/harness/testing_support.h"

namespace kavrino::harness {
namespace fs_requests_test {

using testing_support::ScopedTmpdir;
using testing_support::TempFolder;

// The type and ids are fixed so that an encoded answer can be compared as a whole string. `more`
// runs last and fills the fields only some operations use, such as Content, Append, TargetPath or
// Recursive.
kavrinoHarnessFSResponse run(std::string op, std::string path, std::string workdir,
                             std::function<void(kavrinoHarnessWSMessage&)> more = nullptr) {
  kavrinoHarnessWSMessage m;
  m.Type = "kavrino_harness_fs_request";
  m.RequestID = "req-1";
  m.FSRequestID = "fs-1";
  m.Operation = std::move(op);
  m.Path = std::move(path);
  m.Workdir = std::move(workdir);
  if (more) more(m);
  return executeKavrinoHarnessFSRequest(m);
}

TEST(HarnessPaths, ResolveAgainstVirtualTmpAndWorkFolder) {
  TempFolder tmp;
  // The temporary folder is set with a trailing "/". Paths joined to it must not get a double
  // slash, while a blank work folder returns the setting as it stands, hence T + "/" in the blank
  // case further down.
  ScopedTmpdir scoped(tmp.path() + "/");
  const std::string T = tmp.path();
  // A name nobody has under the real /tmp, so the virtual one applies.
  const std::string fresh = "kavrino-harness-test-" + std::to_string(::getpid()) + "-absent";
  struct Case {
    std::string workdir, path, want;
  };
  // Each row is resolved on its own. In the second, "./a/../b.txt" is joined to "/work/game/" and
  // collapses to "/work/game/b.txt". Backslashes count as slashes in "\tmp\", yet a drive path
  // comes back with its backslashes intact. When the work folder is itself inside the virtual
  // mirror, "Place" must appear once in the result, not twice.
  const Case cases[] = {
      {"/work/game", "src/main.lua", "/work/game/src/main.lua"},
      {"/work/game/", "./a/../b.txt", "/work/game/b.txt"},
      {"/work/game", "/etc/hosts", "/etc/hosts"},
      {"/work/game", "/tmp", T},
      {"/work/game", "\\tmp\\", T},
      {"/work/game", "/tmp/" + fresh + "/x.txt", T + "/" + fresh + "/x.txt"},
      // A ".." under the virtual /tmp stays an ordinary absolute path.
      {"/work/game", "/tmp/../etc/passwd", "/etc/passwd"},
      {"/work/game", "C:\\Users\\dev\\x.lua", "C:\\Users\\dev\\x.lua"},
      // The virtual mirror: inside the work folder's own mirror, else the work folder, else T.
      {"/work/game", "/tmp/kavrino-src/Place/src/a.lua", "/work/game/kavrino-src/Place/src/a.lua"},
      {"/tmp/kavrino-src/Place", "/tmp/kavrino-src/Place/src/a.lua", T + "/kavrino-src/Place/src/a.lua"},
      {"/tmp/kavrino-src/Place", "src/a.lua", T + "/kavrino-src/Place/src/a.lua"},
      {"/tmp", "/tmp/kavrino-src", T + "/kavrino-src"},
      {"", "notes.txt", T + "/notes.txt"},
  };
  for (const auto& c : cases) {
    auto got = ResolvePath(c.workdir, c.path);
    // Stops the test on a failed result, because the next line dereferences it.
    ASSERT_TRUE(got) << c.workdir << " " << c.path;
    EXPECT_EQ(*got, c.want) << c.workdir << " " << c.path;
  }
  for (const char* blank : {"", "  \t"}) {
    auto got = ResolvePath("/work", blank);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "path is required");
  }
  EXPECT_EQ(ResolveWorkdir("  "), T + "/");
  EXPECT_EQ(ResolveWorkdir("/tmp/"), T);
  EXPECT_EQ(ResolveWorkdir("/tmp/kavrino-src/Place/"), T + "/kavrino-src/Place");
  EXPECT_EQ(ResolveWorkdir(" /work/game/ "), "/work/game");
}

TEST(HarnessPaths, RealEntryUnderTmpWinsOverVirtualOne) {
  TempFolder tmp;
  ScopedTmpdir scoped(tmp.path());
  // The test's own folder lives under the real temporary folder; only when that is /tmp
  // does the case apply.
  if (!base::startsWith(tmp.path(), "/tmp/")) GTEST_SKIP() << "temporary folder is not under /tmp";
  // With the temporary folder set to "/tmp/X", reading "/tmp/X" as virtual would give "/tmp/X/X".
  // Getting the path back unchanged shows that an existing entry is preferred.
  EXPECT_EQ(*ResolvePath("/w", tmp.path()), tmp.path());
}

TEST(HarnessFS, OperationsAnswerWithTheirKeys) {
  TempFolder dir;
  const std::string W = dir.path();
  dir.write("file.txt", "hello");
  dir.write("sub/inner.txt", "12345678");
  ::mkdir((W + "/empty").c_str(), 0755);

  auto stat = run("stat", "file.txt", W);
  EXPECT_EQ(stat.Path, W + "/file.txt");
  EXPECT_TRUE(stat.Exists);
  EXPECT_FALSE(stat.IsDir);
  EXPECT_EQ(stat.Size, 5);
  EXPECT_GT(stat.ModTimeMS, 0);
  EXPECT_EQ(stat.Error, "");

  // A missing path is an answer, not a failure.
  auto missing = base::parseJson(encodeFSResponse(run("stat", "nope", W)));
  ASSERT_TRUE(missing);
  // Comparing the whole text also shows that false, zero and empty fields, such as the size and
  // the error, are left out of the answer.
  EXPECT_EQ(base::dumpJson(*missing),
            R"({"type":"kavrino_harness_fs_response","request_id":"req-1","fs_request_id":"fs-1","operation":"stat","path":")" +
                W + R"(/nope"})");

  auto listing = run("list_dir", ".", W);
  ASSERT_EQ(listing.Error, "");
  // Entries are expected in name order with folders and files mixed: "file.txt" stands between the
  // folders "empty" and "sub".
  ASSERT_EQ(listing.Entries.size(), 3u);
  EXPECT_EQ(listing.Entries[0].Name, "empty");
  EXPECT_TRUE(listing.Entries[0].IsDir);
  EXPECT_EQ(listing.Entries[1].Name, "file.txt");
  EXPECT_EQ(listing.Entries[1].Path, W + "/file.txt");
  EXPECT_EQ(listing.Entries[1].Size, 5);
  EXPECT_EQ(listing.Entries[2].Name, "sub");
  EXPECT_EQ(encodeFSResponse(run("list_dir", "empty", W)).find("entries"), std::string::npos);

  EXPECT_EQ(run("read_file", "sub/inner.txt", W).Content, "12345678");
  EXPECT_NE(run("read_file", "sub", W).Error, "");

  // Neither "new" nor "deep" exists yet, so the write has to create the parent folders. The second
  // write appends; the third, without Append, replaces all eight bytes.
  EXPECT_EQ(run("write_file", "new/deep/out.txt", W, [](auto& m) { m.Content = "one\n"; }).Error, "");
  EXPECT_EQ(run("write_file", "new/deep/out.txt", W, [](auto& m) {
              m.Content = "two\n";
              m.Append = true;
            }).Error,
            "");
  EXPECT_EQ(dir.read("new/deep/out.txt"), "one\ntwo\n");
  EXPECT_EQ(run("write_file", "new/deep/out.txt", W, [](auto& m) { m.Content = "é"; }).Error, "");
  EXPECT_EQ(dir.read("new/deep/out.txt"), "é");

  EXPECT_EQ(run("touch", "t/a/b.txt", W).Error, "");
  EXPECT_EQ(dir.read("t/a/b.txt"), "");

  EXPECT_EQ(run("rename", "file.txt", W, [](auto& m) { m.TargetPath = "moved/file.txt"; }).Error, "");
  EXPECT_EQ(dir.read("moved/file.txt"), "hello");
  EXPECT_FALSE(dir.read("file.txt"));
  // The target path is held to the same blank check as the source path.
  EXPECT_EQ(run("rename", "moved/file.txt", W, [](auto& m) { m.TargetPath = " "; }).Error, "path is required");

  EXPECT_EQ(run("STAT", "sub", W).Error, "unsupported file operation: STAT");
}

TEST(HarnessFS, RecursiveFlagDecidesWhetherExistingOrMissingIsAFailure) {
  TempFolder dir;
  const std::string W = dir.path();
  dir.write("full/x.txt", "x");
  ::mkdir((W + "/there").c_str(), 0755);
  struct Case {
    std::string op, path;
    bool recursive;
    std::string wantError;  // empty: success
  };
  // The order of the rows matters. "there" must survive both mkdir rows until the last row deletes
  // it, and the refused delete of "full" must leave it in place for the recursive one after it.
  const Case cases[] = {
      {"mkdir", "there", false, "mkdir " + W + "/there: file exists"},
      {"mkdir", "there", true, ""},
      {"mkdir", "a/b/c", false, "mkdir " + W + "/a/b/c: no such file or directory"},
      {"mkdir", "a/b/c", true, ""},
      {"delete_path", "gone", false, "remove " + W + "/gone: no such file or directory"},
      {"delete_path", "gone", true, ""},
      {"delete_path", "full", false, "remove " + W + "/full: directory not empty"},
      {"delete_path", "full", true, ""},
      {"delete_path", "there", false, ""},
  };
  for (const auto& c : cases) {
    auto resp = run(c.op, c.path, W, [&](auto& m) { m.Recursive = c.recursive; });
    EXPECT_EQ(resp.Error, c.wantError) << c.op << " " << c.path << " recursive=" << c.recursive;
  }
  EXPECT_FALSE(std::filesystem::exists(W + "/full"));
  EXPECT_TRUE(std::filesystem::is_directory(W + "/a/b/c"));
}

TEST(HarnessFS, LongReadsSayHowMuchWasCutAndBinaryIsNotMangled) {
  TempFolder dir;
  const std::string W = dir.path();
  // 5 MiB against the 4 MiB cap leaves 1 MiB cut, while Size still reports the whole file.
  std::string big(5 * 1024 * 1024, 'a');
  dir.write("big.txt", big);
  auto resp = run("read_file", "big.txt", W);
  EXPECT_EQ(resp.Error, "");
  EXPECT_EQ(resp.Content.size(), kReadFileCap);
  EXPECT_TRUE(resp.Truncated);
  EXPECT_EQ(resp.TruncatedBytes, 1024 * 1024);
  EXPECT_EQ(resp.Size, 5 * 1024 * 1024);

  // A two-byte character across the limit is left out whole, never half.
  std::string split(kReadFileCap - 1, 'b');
  // The two bytes of "é" fall on either side of the cap, so the content ends one byte short of it.
  // The cut part is 7 bytes: 2 for "é" and 5 for " tail".
  split += "é tail";
  dir.write("split.txt", split);
  resp = run("read_file", "split.txt", W);
  EXPECT_EQ(resp.Error, "");
  EXPECT_EQ(resp.Content.size(), kReadFileCap - 1);
  EXPECT_EQ(resp.TruncatedBytes, static_cast<int64_t>(split.size() - (kReadFileCap - 1)));

  // The length is given explicitly because the data ends in a zero byte; built from the bare
  // literal, the string would stop there and hold 9 bytes.
  dir.write("image.png", std::string("\x89PNG\r\n\x1a\n\xff\x00", 10));
  resp = run("read_file", "image.png", W);
  EXPECT_TRUE(resp.Binary);
  EXPECT_EQ(resp.Content, "");
  EXPECT_EQ(resp.Size, 10);
  EXPECT_EQ(resp.Error, "read " + W + "/image.png: binary file (not UTF-8 text, 10 bytes); its content cannot be returned");

  // Text files small enough come back whole and unflagged.
  dir.write("small.txt", "añb\n");
  resp = run("read_file", "small.txt", W);
  EXPECT_EQ(resp.Content, "añb\n");
  EXPECT_FALSE(resp.Truncated);
  EXPECT_EQ(encodeFSResponse(resp).find("truncated"), std::string::npos);
}

TEST(HarnessFS, AFifoIsRefusedInsteadOfHoldingTheTask) {
  TempFolder dir;
  // Nothing holds the other end of the pipe, so a plain blocking open would wait forever. The
  // expected write error is what a non-blocking open for writing gives when there is no reader.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(run("read_file", "pipe", dir.path()).Error, "read " + (dir / "pipe") + ": not a regular file");
  EXPECT_EQ(run("write_file", "pipe", dir.path(), [](auto& m) { m.Content = "x"; }).Error,
            "open " + (dir / "pipe") + ": no such device or address");
}

TEST(HarnessFS, FilesThatReportNoSizeAreReadToTheirEnd) {
  // Files under /proc report a size of 0 and have content.
  auto resp = run("read_file", "/proc/self/status", "/");
  EXPECT_EQ(resp.Error, "");
  EXPECT_EQ(resp.Content.rfind("Name:", 0), 0u) << resp.Content;
  EXPECT_FALSE(resp.Truncated);
  resp = run("read_file", "/proc/self/maps", "/");
  EXPECT_EQ(resp.Error, "");
  EXPECT_GT(resp.Content.size(), 4096u);  // more than one first read
}

TEST(HarnessFS, WriteHookSeesThePreviousContentAfterTheWrite) {
  TempFolder dir;
  dir.write("script.lua", "old");
  std::vector<std::pair<std::string, std::string>> seen;
  // The hook captures the local `seen` by reference, so it must be cleared before this test
  // returns. It reads the file back itself to prove that the new content is already on disk when
  // it is called.
  setHarnessWriteHook([&](const std::string& path, const std::string& previous) {
    seen.emplace_back(path, previous);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), previous == "old" ? "new" : "first");
  });
  run("write_file", "script.lua", dir.path(), [](auto& m) { m.Content = "new"; });
  run("write_file", "fresh.lua", dir.path(), [](auto& m) { m.Content = "first"; });
  // The blank path fails before anything is written, so the hook must not run; that is why only
  // two calls are expected.
  run("write_file", "", dir.path(), [](auto& m) { m.Content = "nowhere"; });
  setHarnessWriteHook(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(dir / "script.lua", std::string("old")));
  EXPECT_EQ(seen[1], std::make_pair(dir / "fresh.lua", std::string()));
}

}  // namespace
}  // namespace kavrino::harness
