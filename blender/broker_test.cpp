/*
 * Exercises the broker on real files: copying, path mapping, publishing, mirror sync, seeding and
 * cleaning. The fixture gives each test its own home, data folder and scratch under /tmp and marks
 * Blender as confined. Tests play Blender's part by writing into scratch themselves, planting
 * links and pipes there, and then check what reached the user's folders. File ages decide many
 * outcomes, so the tests set them explicitly or rely on a fresh write being newer than an aged
 * one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/testing_deep_tree.h"
#include "blender/broker.h"
#include "blender/broker_copy.h"
#include "blender/broker_publish.h"
#include "blender/broker_seed.h"
#include "blender/paths.h"
#include "blender/prompt_scratch.h"
#include "blender/sandbox_launch.h"

namespace kavrino::blender {
namespace broker_test {

namespace fs = std::filesystem;

// A missing file reads as "", so absence has to be tested with exists().
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Leaves the file with the current time, which makes it newer than anything passed to setAge with
// a positive age. A link at the path would be written through, so tests remove or avoid links
// before using it.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(base::dirName(path));
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the modification time to now - ageSeconds (+ nanos).
void setAge(const std::string& path, int64_t ageSeconds, long nanos = 0) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= ageSeconds;
  // Replaces the nanosecond part of the current time instead of adding to it, so a test can expect
  // exact digits.
  times[0].tv_nsec = nanos;
  // utimensat takes the access time first and the modification time second; both get the same
  // value. With the no-follow flag a link's own time is set, which the cleaning test needs.
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

timespec mtimeOf(const std::string& path) {
  // Zeroed first, so a missing file gives time 0 rather than leftover memory.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mtim;
}

// Uses lstat, so a link counts as existing even when its target is gone. Checks that a planted
// link was not published depend on this.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The environment variables and blenderConfined belong to the whole process, so tests in one
// process must not run side by side.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string constant.
    char tmpl[] = "/tmp/broker-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    home_ = dir_ + "/home";
    desktop_ = home_ + "/Desktop";
    // A data folder whose path needs escaping in every kind of Python literal.
    data_ = dir_ + "/data \"q\\ d\xc3\xa9r";
    fs::create_directories(desktop_);
    fs::create_directories(data_);
    // Must come before ensureBlenderScratchDirs, because the scratch folders lie below this data
    // folder.
    base::env::set("KAVRINO_USERDATA", data_);
    base::env::set("HOME", home_);
    base::env::set("XDG_CONFIG_HOME", dir_ + "/config");
    blenderConfined = true;
    ensureBlenderScratchDirs();
    // Stands for a place Blender must not reach. Planted links point here, and tests check that
    // secret.png keeps its text and no new file turns up.
    outside_ = dir_ + "/outside";
    writeFile(outside_ + "/secret.png", "secret");
  }
  void TearDown() override {
    // Reset so that a later test outside this fixture does not start out confined.
    blenderConfined = false;
    for (const char* name : {"KAVRINO_USERDATA", "HOME", "XDG_CONFIG_HOME"}) base::env::unset(name);
    fs::remove_all(dir_);
  }
  // Asked for anew on each call because the answer changes within a test once the blocked marker
  // is written.
  std::string files() { return kavrinoFolder("Blender", "files"); }
  std::string renders() { return kavrinoFolder("Renders", "renders"); }

  std::string dir_, home_, desktop_, data_, outside_;
};

TEST_F(BrokerTest, CopiesRefuseScratchLinksAndPipesAndKeepTimes) {
  const std::string scratch = blenderScratchOutDir();
  writeFile(desktop_ + "/a.png", "AAAA");
  // The fraction 123456789 has digits below a microsecond, which shows how far the copy keeps the
  // time.
  setAge(desktop_ + "/a.png", 100, 123456789);

  // A user-side link is followed; the copy keeps the time to the microsecond.
  fs::create_symlink(desktop_ + "/a.png", desktop_ + "/link.png");
  ASSERT_TRUE(blenderBrokerCopyUserFile(desktop_ + "/link.png", scratch + "/a.png"));
  EXPECT_EQ(readAll(scratch + "/a.png"), "AAAA");
  // 123456789 ns is cut to 123456000. The next check shows that blenderBrokerSameFile accepts the
  // 789 ns that were lost.
  EXPECT_EQ(mtimeOf(scratch + "/a.png").tv_nsec, 123456000);
  EXPECT_TRUE(blenderBrokerSameFile(scratch + "/a.png", desktop_ + "/a.png"));

  // Scratch sources: a link and a FIFO are refused, the FIFO without hanging.
  fs::create_symlink(outside_ + "/secret.png", scratch + "/planted.png");
  ::mkfifo((scratch + "/pipe.png").c_str(), 0600);
  // Opening a FIFO for reading normally blocks until a writer appears, so a copy that opened it
  // that way would hang the test here.
  for (const char* name : {"planted.png", "pipe.png"}) {
    auto s = blenderBrokerCopyFile(scratch + "/" + name, desktop_ + "/copy.png", true);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().text(), scratch + "/" + name + " is not a plain file");
  }
  EXPECT_FALSE(exists(desktop_ + "/copy.png"));

  // A target link: refused with the check and left a link; without it the link itself is replaced.
  fs::create_symlink(outside_ + "/secret.png", desktop_ + "/target.png");
  // The last argument asks for a check of the target. With true, anything but a plain file there
  // is refused and left alone.
  auto refused = blenderBrokerCopyFile(scratch + "/a.png", desktop_ + "/target.png", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), desktop_ + "/target.png is not a plain file; not replaced");
  EXPECT_TRUE(fs::is_symlink(desktop_ + "/target.png"));
  ASSERT_TRUE(blenderBrokerCopyFile(scratch + "/a.png", desktop_ + "/target.png", false));
  EXPECT_FALSE(fs::is_symlink(desktop_ + "/target.png"));
  // Replacing the link by rename changes the name on the desktop and does not write through to the
  // file it pointed at.
  EXPECT_EQ(readAll(outside_ + "/secret.png"), "secret");

  // A target folder: the rename fails and no temporary file stays.
  fs::create_directories(desktop_ + "/folder.png/inner");
  // A file cannot be renamed over a folder, so the copy fails at its last step, when the temporary
  // file already exists and has to be removed.
  EXPECT_FALSE(blenderBrokerCopyFile(scratch + "/a.png", desktop_ + "/folder.png", false));
  for (const auto& e : fs::directory_iterator(desktop_)) {
    EXPECT_FALSE(e.path().string().ends_with(".kavrino-tmp")) << e.path();
  }

  // Same bytes at other times: equal bytes, but the newer is not "the same file".
  writeFile(desktop_ + "/b.png", "AAAA");
  // Equal bytes are not enough for blenderBrokerSameFile: b.png was written just now, while a.png
  // carries a time 100 seconds back.
  EXPECT_TRUE(blenderBrokerSameBytes(scratch + "/a.png", desktop_ + "/b.png"));
  EXPECT_FALSE(blenderBrokerSameFile(desktop_ + "/b.png", scratch + "/a.png"));
}

TEST_F(BrokerTest, CopiesRefuseSourcesAboveTwoGiBAndKeepAUserFilesMode) {
  const std::string big = desktop_ + "/big.glb";
  { std::ofstream(big) << ""; }
  // One byte over the limit, the smallest size that must be refused. Growing the file with
  // truncate takes no real disk space.
  ASSERT_EQ(::truncate(big.c_str(), kBrokerCopyLimit + 1), 0);  // sparse
  auto s = blenderBrokerCopyUserFile(big, blenderScratchOutDir() + "/big.glb");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), big + " is larger than 2 GiB; not copied");
  // The refusal must come before anything is created in scratch, temporary files included.
  for (const auto& e : fs::directory_iterator(blenderScratchOutDir())) ADD_FAILURE() << "left behind: " << e.path();

  // The mapping refuses it before copying, with a note in MB.
  auto call = newBlenderBrokerCall();
  // False in the second field means the path was not mapped. The 2147483649 bytes show as 2048 MB
  // in the note.
  EXPECT_FALSE(call.mapPath(big).second);
  EXPECT_EQ(call.notes, std::vector<std::string>{big + " is too large for Kavrino to hand to Blender (2048 MB)"});

  writeFile(desktop_ + "/scene.blend", "old");
  ::chmod((desktop_ + "/scene.blend").c_str(), 0600);
  writeFile(blenderScratchOutDir() + "/scene.blend", "new");
  // The new content arrives from a scratch file with default permissions. The result must still be
  // 0600, so a file the user kept private does not become readable to others through a save.
  ASSERT_TRUE(blenderBrokerCopyFile(blenderScratchOutDir() + "/scene.blend", desktop_ + "/scene.blend", true));
  EXPECT_EQ(fs::status(desktop_ + "/scene.blend").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A tree built deeper than the cap is walked down to it and the walk says it is
// incomplete, so a mirror built from it is not taken as whole.
TEST_F(BrokerTest, WalkStopsAtTheDepthCap) {
  const std::string top = dir_ + "/deep";
  fs::create_directories(top);
  // Three levels more than the cap, so the walk has something left that it must report as not
  // visited.
  ASSERT_TRUE(base::makeDeepTreeForTesting(top, base::kMaxTreeDepth + 3, "f"));
  base::UniqueFd root(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int files = 0;
  bool complete = walkBrokerTree(root.get(), [&](const std::string&, int, const std::string&, const struct stat& st) {
    if (S_ISREG(st.st_mode)) ++files;
    return BrokerWalk::Continue;
  });
  EXPECT_FALSE(complete);
  // The count shows that the walk went right down to the cap and did not give up early.
  EXPECT_EQ(files, base::kMaxTreeDepth);
}

TEST_F(BrokerTest, PrivateAndHelperOnlyPaths) {
  struct Case {
    std::string path;
    bool isPrivate;
  };
  // The rule looks at the path text, so none of these files has to exist. Home itself is private
  // while Desktop below it is not, /tmp and /private/tmp are exceptions among the system folders,
  // and a hidden folder counts in a relative path too.
  const std::vector<Case> cases = {
      {home_, true},
      {home_ + "/Library/x.png", true},
      {home_ + "/AppData/x.png", true},
      {home_ + "/.config/x.png", true},
      {home_ + "/Desktop/startup/x.png", true},
      {home_ + "/Desktop/x.png", false},
      {"/etc/x.png", true},
      {"/usr/share/x.png", true},
      {"/run/user/0/x.png", true},
      {"/snap/x.png", true},
      {"/root/x.png", true},
      {"/tmp/x.png", false},
      {"/private/tmp/x.png", false},
      {"/private/x.png", true},
      {"/srv/Program Files/x.png", true},
      {"a/.hidden/x.png", true},
      {"a/b.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blenderBrokerPrivatePath(c.path), c.isPrivate) << c.path;
  // The data folder is for the helper alone, but the files mirror inside it must stay usable, or
  // seeded files could not be mapped.
  EXPECT_TRUE(blenderBrokerHelperOnly(data_ + "/blender/launch.lock"));
  EXPECT_FALSE(blenderBrokerHelperOnly(blenderScratchFilesDir() + "/a.png"));
  EXPECT_FALSE(blenderBrokerHelperOnly(desktop_ + "/a.png"));
  // Letter case counts on this platform: two names, two keys.
  EXPECT_NE(blenderPathKey("/a/Tree.png"), blenderPathKey("/a/tree.png"));
  // Doubled slashes and ".." are resolved in the text, so different spellings of one path share a
  // key without the path existing.
  EXPECT_EQ(blenderPathKey("/a//b/../Tree.png"), "/a/Tree.png");
}

TEST_F(BrokerTest, MapsThePathsTheCodeNames) {
  writeFile(desktop_ + "/tree.blend", "scene");
  writeFile(desktop_ + "/tree.png", "texture");
  writeFile(desktop_ + "/notes.txt", "notes");
  // Differs from tree.blend in case alone; it must get a folder of its own and not reuse the first
  // one's copy.
  writeFile(desktop_ + "/Tree.blend", "other scene");
  writeFile(data_ + "/blender/launch.lock", "");
  writeFile(blenderDocumentsBlockedPath(), "blocked\n");  // the files folder falls back into the data folder
  ASSERT_TRUE(blenderPathUnder(files(), data_).contained);
  fs::create_directories(home_ + "/Projects");
  writeFile(files() + "/kit/chair.glb", "chair");
  auto call = newBlenderBrokerCall();
  // Scratch folders are named by call id and a running number, so the first path mapped in this
  // call gets "-0".
  const std::string in0 = blenderScratchInDir() + "/" + call.id + "-0";
  // How a scratch path reads inside a plain literal: the data folder holds a backslash.
  auto plain = [](const std::string& path) { return base::replaceAll(path, "\\", "\\\\"); };

  struct Case {
    std::string code;
    std::string want;  // "" = unchanged
  };
  // The order matters, because one call handles the cases in turn. The first takes folder 0, the
  // second names the same file with a doubled slash and reuses it, and Tree.blend takes folder 1.
  // The rest stay as written: pieces joined to a variable, a file that is no asset, private or
  // helper-only places, a top folder that does not exist, a bare "/", unmatched quotes and
  // drive-letter paths.
  std::vector<Case> cases = {
      {"bpy.ops.wm.open_mainfile(filepath=r'" + desktop_ + "/tree.blend')", "r'" + in0 + "/tree.blend'"},
      {"again('" + desktop_ + "//tree.blend')", "'" + plain(in0) + "/tree.blend'"},
      {"other('" + desktop_ + "/Tree.blend')", "'" + plain(blenderScratchInDir()) + "/" + call.id + "-1/Tree.blend'"},
      {"open(folder + '/out.png')", ""},
      {"open(folder +\t \"/out.png\")", ""},
      {"x('" + desktop_ + "/notes.txt')", ""},
      {"x('" + home_ + "/.secret/a.png')", ""},
      {"x('/etc/a.png')", ""},
      {"x('" + data_ + "/blender/launch.lock')", ""},
      {"x('/NoSuchTop/deeper/a.png')", ""},
      {"x(\"/\")", ""},
      {"x(\"" + desktop_ + "/a.png')", ""},
      {"x('C:/Users/a.png')", ""},
      {"x('C:\\\\Users\\\\a.png')", ""},
  };
  for (const auto& c : cases) {
    std::string out = call.rewriteCode(c.code);
    if (c.want.empty()) {
      EXPECT_EQ(out, c.code);
    } else {
      EXPECT_NE(out.find(c.want), std::string::npos) << out;
    }
  }
  // tree.png was not named before this point. It was copied because it lies beside tree.blend, so
  // a scene can find its texture by relative path; notes.txt is no asset and stays out.
  EXPECT_EQ(readAll(in0 + "/tree.blend"), "scene");
  EXPECT_EQ(readAll(in0 + "/tree.png"), "texture");
  EXPECT_FALSE(exists(in0 + "/notes.txt"));
  // Three literals but two inputs, since two of them name the same file.
  EXPECT_EQ(call.in.size(), 2u);

  // "~/" expands; a missing asset below an existing folder becomes a new output.
  std::string out = call.rewriteCode("save('~/Desktop/x.glb'); save('" + home_ + "/Projects/a/b/deep.glb')");
  // The two new paths were entered last, so with n entries x.glb has number n - 2 and deep.glb n -
  // 1.
  const size_t n = call.byUser.size();
  EXPECT_NE(out.find("'" + plain(blenderScratchOutDir()) + "/" + call.id + "-" + std::to_string(n - 2) + "/x.glb'"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("/deep.glb'"), std::string::npos);
  // Inputs are listed as possible outputs too, since Blender may save over them. The two scenes
  // take places 0 and 1, x.glb place 2 and deep.glb place 3.
  ASSERT_EQ(call.outs.size(), 4u);
  EXPECT_EQ(call.outs[2].user, desktop_ + "/x.glb");
  // The file did not exist when it was mapped, so publishing may not replace one that appears
  // later.
  EXPECT_FALSE(call.outs[2].overwrite);

  // The files mirror wins over the helper-only rule when it falls back into the data folder.
  auto [chair, mapped] = call.mapPath(files() + "/kit/chair.glb");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(chair, blenderScratchFilesDir() + "/kit/chair.glb");
  EXPECT_EQ(readAll(chair), "chair");
  // A folder becomes an output folder, handed over empty.
  auto [folder, folderMapped] = call.mapPath(desktop_);
  ASSERT_TRUE(folderMapped);
  // The desktop holds several files by now, yet none is copied in.
  EXPECT_TRUE(fs::is_empty(folder));

  // translateOut: a call's outputs before the mirror folder; foreign scratch paths stay.
  const std::string text = "saved " + call.outs[2].scratch + " and " + chair + " and " + blenderScratchOutDir() + "/zz/q.png";
  EXPECT_EQ(call.translateOut(text), "saved " + desktop_ + "/x.glb and " + files() + "/kit/chair.glb and " +
                                         blenderScratchOutDir() + "/zz/q.png");
  EXPECT_EQ(call.userPathFor(chair), files() + "/kit/chair.glb");
  EXPECT_EQ(call.userPathFor("/elsewhere/a.png"), "");

  // Unconfined: arguments and answers pass unchanged.
  blenderConfined = false;
  // The same call has a mapping for this file, so an unchanged result shows that the flag is
  // checked before the mapping is used.
  EXPECT_EQ(call.mapArgument(desktop_ + "/tree.blend"), desktop_ + "/tree.blend");
  EXPECT_EQ(call.translateOut(text), text);
}

TEST_F(BrokerTest, RewrittenLiteralsStillParseWhenTheDataFolderNeedsEscaping) {
  writeFile(desktop_ + "/m.png", "m");
  // Each prefix has its own escaping rules. A bytes literal may hold ASCII characters only, so the
  // é in the scratch path has to be written as escaped bytes there.
  const std::vector<std::string> literals = {"'~/Desktop/m.png'", "\"~/Desktop/m.png\"", "b'~/Desktop/m.png'",
                                             "u\"~/Desktop/m.png\"", "r'~/Desktop/m.png'"};
  auto call = newBlenderBrokerCall();
  // Maps the file first, so the expected scratch path is known and the literals below must all
  // lead to it.
  const std::string scratch = call.mapPath(desktop_ + "/m.png").first;
  ASSERT_NE(scratch, desktop_ + "/m.png");
  // Kept in dir_, not in the data folder, because the path goes into a shell command in single
  // quotes.
  const std::string script = dir_ + "/check.py";
  for (const auto& literal : literals) {
    const std::string code = call.rewriteCode("p = " + literal + "\n");
    // Writes raw bytes, so neither the locale's encoding nor an added newline can disturb the
    // comparison.
    writeFile(script, code + "import sys\nsys.stdout.buffer.write(p if isinstance(p, bytes) else p.encode())\n");
    // Error output is merged in, so a literal that does not parse shows Python's message in the
    // failed check.
    FILE* pipe = ::popen(("/usr/bin/python3 '" + script + "' 2>&1").c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string printed;
    char buf[4096];
    while (size_t got = ::fread(buf, 1, sizeof buf, pipe)) printed.append(buf, got);
    ::pclose(pipe);
    EXPECT_EQ(printed, scratch) << code;
  }
  // A raw literal in the quote the path holds cannot carry it: left as written.
  EXPECT_EQ(call.rewriteCode("p = r\"~/Desktop/m.png\""), "p = r\"~/Desktop/m.png\"");
}

TEST_F(BrokerTest, FinishPublishesWithBackupsAndFreeNames) {
  writeFile(desktop_ + "/tree.blend", "v1");
  ::chmod((desktop_ + "/tree.blend").c_str(), 0600);
  setAge(desktop_ + "/tree.blend", 50);
  writeFile(desktop_ + "/same.blend", "same");
  setAge(desktop_ + "/same.blend", 50);
  fs::create_directories(desktop_ + "/shots");
  writeFile(desktop_ + "/shots/old.png", "user's");

  auto call = newBlenderBrokerCall();
  // Mapping comes first, as in a real call: whether a path is an input or a new output is settled
  // by what exists at this moment.
  const std::string scene = call.mapArgument(desktop_ + "/tree.blend");
  const std::string same = call.mapArgument(desktop_ + "/same.blend");
  const std::string glb = call.mapArgument(desktop_ + "/x.glb");
  const std::string shots = call.mapArgument(desktop_ + "/shots");
  const std::string linked = call.mapArgument(desktop_ + "/linked.png");
  const std::string piped = call.mapArgument(desktop_ + "/piped.png");
  writeFile(scene, "v2");
  setAge(same, 0);  // opened, saved without change: newer time, same bytes
  writeFile(glb, "export");
  // Appears after x.glb was mapped as new, as if another program had saved it while Blender
  // worked.
  writeFile(desktop_ + "/x.glb", "another program's");
  writeFile(shots + "/new.png", "render");
  writeFile(shots + "/old.png", "blender's");
  // Blender's side leaves a link and a FIFO where outputs are expected; neither may be published.
  fs::create_symlink(outside_ + "/secret.png", linked);
  ::mkfifo(piped.c_str(), 0600);

  const std::string note = call.finish();
  // The exact text also shows what gets no note: the unchanged scene, the refused link and pipe,
  // and old.png, which lost to the user's file.
  EXPECT_EQ(note, "Note: " + desktop_ + "/x.glb already existed, so this was saved as " + desktop_ + "/x (2).glb.");
  EXPECT_EQ(readAll(desktop_ + "/tree.blend"), "v2");
  EXPECT_EQ(readAll(desktop_ + "/tree.blend.kavrino-bak"), "v1");
  EXPECT_EQ(fs::status(desktop_ + "/tree.blend").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The backup holds the same content as the private original, so it must carry the same 0600
  // mode.
  EXPECT_EQ(fs::status(desktop_ + "/tree.blend.kavrino-bak").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Equal bytes count as no change in spite of the newer time, so no backup is made.
  EXPECT_FALSE(exists(desktop_ + "/same.blend.kavrino-bak"));
  EXPECT_EQ(readAll(desktop_ + "/x.glb"), "another program's");
  EXPECT_EQ(readAll(desktop_ + "/x (2).glb"), "export");
  EXPECT_EQ(readAll(desktop_ + "/shots/new.png"), "render");
  EXPECT_EQ(readAll(desktop_ + "/shots/old.png"), "user's");
  EXPECT_FALSE(exists(desktop_ + "/linked.png"));
  EXPECT_FALSE(exists(desktop_ + "/piped.png"));

  // A later call: the backup takes the then previous version, the next export "(3)".
  auto later = newBlenderBrokerCall();
  // Mapping copies the current user file, now "v2", so that is the version the next backup must
  // hold.
  writeFile(later.mapArgument(desktop_ + "/tree.blend"), "v3");
  writeFile(later.mapArgument(desktop_ + "/y.glb"), "export 2");
  writeFile(desktop_ + "/y.glb", "taken");
  writeFile(desktop_ + "/y (2).glb", "taken too");
  const std::string laterNote = later.finish();
  // There is one backup per file: "v2" has replaced "v1" in it.
  EXPECT_EQ(readAll(desktop_ + "/tree.blend.kavrino-bak"), "v2");
  EXPECT_EQ(readAll(desktop_ + "/y (3).glb"), "export 2");
  EXPECT_EQ(laterNote, "Note: " + desktop_ + "/y.glb already existed, so this was saved as " + desktop_ + "/y (3).glb.");

  // Two notes are joined; a user path that became a link is not replaced.
  auto third = newBlenderBrokerCall();
  writeFile(third.mapArgument(desktop_ + "/tree.blend"), "v4");
  writeFile(third.mapArgument(desktop_ + "/w.glb"), "export 3");
  writeFile(desktop_ + "/w.glb", "taken");
  fs::remove(desktop_ + "/tree.blend");
  // The swap happens after mapping, so publishing has to look at the target again and not rely on
  // what it was then.
  fs::create_symlink(outside_ + "/secret.png", desktop_ + "/tree.blend");
  // The notes follow the order of mapping. tree.blend was mapped first, so outs[0] holds its
  // scratch file, which the note names so the work is not lost.
  EXPECT_EQ(third.finish(), "Note: Kavrino could not save " + desktop_ + "/tree.blend (" + desktop_ +
                                "/tree.blend is a link or folder; not replaced); the file Blender wrote is at " +
                                third.outs[0].scratch + "; " + desktop_ + "/w.glb already existed, so this was saved as " +
                                desktop_ + "/w (2).glb.");
  EXPECT_EQ(readAll(outside_ + "/secret.png"), "secret");
}

TEST_F(BrokerTest, MirrorSyncBringsBackNewerFilesOnlyAndNeverFollowsLinks) {
  const std::string mirror = blenderScratchFilesDir();
  writeFile(files() + "/a.png", "user a");
  setAge(files() + "/a.png", 100);
  // Written now, against a user file aged 100 seconds, so it is the newer side.
  writeFile(mirror + "/a.png", "blender a");  // newer
  writeFile(files() + "/b.png", "user b");
  writeFile(mirror + "/b.png", "blender b");
  setAge(mirror + "/b.png", 100);  // older: never replaces
  writeFile(mirror + "/.hidden.png", "h");
  writeFile(mirror + "/c.txt", "t");
  // Ends in the suffix of unfinished copies; publishing it would hand the user half a file.
  writeFile(mirror + "/.d.png.0123456789ab.kavrino-tmp", "partial");
  fs::create_directories(outside_ + "/tree");
  writeFile(outside_ + "/tree/stolen.png", "outside");
  // A walk that followed this link would publish stolen.png from outside as if Blender had made
  // it.
  fs::create_directory_symlink(outside_ + "/tree", mirror + "/linkdir");
  fs::create_symlink(outside_ + "/secret.png", mirror + "/linkfile.png");
  ::mkfifo((mirror + "/fifo.png").c_str(), 0600);
  writeFile(mirror + "/sub/new.glb", "new");

  auto written = syncBlenderScratchMirrors();
  EXPECT_EQ(readAll(files() + "/a.png"), "blender a");
  EXPECT_EQ(readAll(files() + "/a.png.kavrino-bak"), "user a");
  EXPECT_EQ(readAll(files() + "/b.png"), "user b");
  EXPECT_EQ(readAll(files() + "/sub/new.glb"), "new");
  for (const char* name : {".hidden.png", "c.txt", ".d.png.0123456789ab.kavrino-tmp", "linkdir", "linkfile.png", "fifo.png"}) {
    EXPECT_FALSE(exists(files() + "/" + name)) << name;
  }
  // Compares the whole list, so a file reported without being written, or the reverse, would show
  // up.
  EXPECT_EQ(written, (std::vector<std::string>{files() + "/a.png", files() + "/sub/new.glb"}));
  // Published files are in the seed index, so seeding does not copy them back; the user's
  // newer b.png goes the other way.
  EXPECT_EQ(seedBlenderScratchMirrors(), std::vector<std::string>{mirror + "/b.png"});
  EXPECT_EQ(readAll(mirror + "/b.png"), "user b");
}

TEST_F(BrokerTest, TreeSyncExaminesTheFirst5001FilesOnly) {
  const std::string source = blenderScratchOutDir() + "/many";
  fs::create_directories(source);
  for (int i = 0; i < 6000; ++i) {
    // Five digits with leading zeros make the order by name the same as the order by number, so
    // the cut falls at a known file.
    std::ofstream(fmt::format("{}/f{:05}.png", source, i)) << "x";
  }
  const std::string target = desktop_ + "/many";
  auto written = blenderBrokerSyncTree(source, target, false);
  EXPECT_EQ(written.size(), 5001u);
  // Numbering starts at 0, so f05000 is the 5,001st file and f05001 the first one left out.
  EXPECT_TRUE(exists(target + "/f05000.png"));
  EXPECT_FALSE(exists(target + "/f05001.png"));
}

TEST_F(BrokerTest, SeedingCopiesNewestFirstAndKeepsBlendersChanges) {
  const std::string mirror = blenderScratchFilesDir();
  for (int i = 0; i < 6000; ++i) {
    const std::string path = fmt::format("{}/bulk/f{:05}.png", files(), i);
    if (i == 0) fs::create_directories(files() + "/bulk");
    std::ofstream(path) << "x";
    // Ages run from 10000 seconds for f00000 down to 4001 for f05999.
    setAge(path, 10000 - i);  // the higher the number, the newer
  }
  writeFile(files() + "/.hidden/h.png", "h");
  writeFile(files() + "/notes.txt", "t");
  writeFile(files() + "/.dot.png", "d");
  auto first = seedBlenderScratchMirrors();
  // The 5,000 newest are f01000 to f05999, which makes f00999 the first to miss this pass.
  EXPECT_EQ(first.size(), 5000u);
  EXPECT_TRUE(exists(mirror + "/bulk/f05999.png"));
  EXPECT_FALSE(exists(mirror + "/bulk/f00999.png"));
  // The second pass takes the remaining 1,000. It can tell them from the finished ones through the
  // index saved by the first pass.
  EXPECT_EQ(seedBlenderScratchMirrors().size(), 1000u);
  EXPECT_TRUE(seedBlenderScratchMirrors().empty());
  for (const char* name : {".hidden/h.png", "notes.txt", ".dot.png"}) EXPECT_FALSE(exists(mirror + "/" + name)) << name;
  EXPECT_TRUE(blenderBrokerSameFile(mirror + "/bulk/f00000.png", files() + "/bulk/f00000.png"));

  // User changed (scratch untouched): copied again. Blender changed (user untouched): kept.
  writeFile(files() + "/bulk/f00001.png", "user edit");
  writeFile(mirror + "/bulk/f00002.png", "blender edit");
  // Both changed: the newer wins.
  writeFile(files() + "/bulk/f00003.png", "user newer");
  writeFile(mirror + "/bulk/f00003.png", "blender older");
  // Five seconds back is enough to make the user's write the newer one. The two texts also differ
  // in length, so bytes are not compared and time decides.
  setAge(mirror + "/bulk/f00003.png", 5);
  writeFile(files() + "/bulk/f00004.png", "user older");
  setAge(files() + "/bulk/f00004.png", 5);
  writeFile(mirror + "/bulk/f00004.png", "blender newer");
  // Deleted by the user: the untouched copy goes, a copy Blender changed stays.
  fs::remove(files() + "/bulk/f00005.png");
  writeFile(mirror + "/bulk/f00007.png", "x");  // same bytes, other time: recorded, not copied
  fs::remove(files() + "/bulk/f00006.png");
  // 18 bytes where the index recorded 1, so the copy no longer matches its stamp and must survive
  // the user's deletion.
  writeFile(mirror + "/bulk/f00006.png", "blender kept this");

  seedBlenderScratchMirrors();
  EXPECT_EQ(readAll(mirror + "/bulk/f00001.png"), "user edit");
  EXPECT_EQ(readAll(mirror + "/bulk/f00002.png"), "blender edit");
  EXPECT_EQ(readAll(mirror + "/bulk/f00003.png"), "user newer");
  EXPECT_EQ(readAll(mirror + "/bulk/f00004.png"), "blender newer");
  EXPECT_FALSE(exists(mirror + "/bulk/f00005.png"));
  EXPECT_EQ(readAll(mirror + "/bulk/f00006.png"), "blender kept this");
  struct stat seven {};
  ::lstat((mirror + "/bulk/f00007.png").c_str(), &seven);
  // The new scratch time must have reached the index, or the next pass would compare the bytes
  // again.
  EXPECT_EQ(loadBlenderSeedIndex(files()).files["bulk/f00007.png"].scratch, blenderSeedStampOf(seven));
}

TEST_F(BrokerTest, SeedingNeverWritesThroughAPlantedLinkAndFollowsTheFolderSwitch) {
  const std::string mirror = blenderScratchFilesDir();
  writeFile(files() + "/kit/a.png", "a");
  writeFile(files() + "/b.png", "b");
  // If the link were followed, seeding kit/a.png would create a.png in the outside folder.
  fs::create_directory_symlink(outside_, mirror + "/kit");
  fs::create_symlink(outside_ + "/secret.png", mirror + "/b.png");
  auto copied = seedBlenderScratchMirrors();
  EXPECT_TRUE(copied.empty());
  EXPECT_FALSE(exists(outside_ + "/a.png"));
  EXPECT_EQ(readAll(outside_ + "/secret.png"), "secret");
  EXPECT_EQ(blenderSeedCopyIn(files() + "/kit/a.png", mirror + "/kit/a.png").error().text(),
            "scratch folder is a link or not a folder");

  // The index follows the files folder: a switch to the fallback starts from an empty one.
  fs::remove(mirror + "/kit");
  // With the folder link gone, kit/a.png can be copied. b.png still has a link in its place and is
  // passed over, which is why the index holds one entry as well.
  ASSERT_EQ(seedBlenderScratchMirrors().size(), 1u);
  EXPECT_EQ(loadBlenderSeedIndex(files()).files.size(), 1u);
  writeFile(blenderDocumentsBlockedPath(), "blocked\n");
  EXPECT_NE(files(), documentsKavrinoFolder("Blender"));
  // The stored index names the old folder as its root, so it is not used for the new one.
  EXPECT_TRUE(loadBlenderSeedIndex(files()).files.empty());
}

TEST_F(BrokerTest, PromptImagesReachTheMirrorOnlyWhileLinksNeedCare) {
  writeFile(files() + "/prompt/ref.png", "ref");
  blenderConfined = false;
  // SetUp has already made the mirror, so the flag is the one thing that differs between this call
  // and the next.
  seedPromptImageIntoScratch(files() + "/prompt/ref.png");
  EXPECT_FALSE(exists(blenderScratchFilesDir() + "/prompt/ref.png"));
  blenderConfined = true;
  seedPromptImageIntoScratch(files() + "/prompt/ref.png");
  EXPECT_EQ(readAll(blenderScratchFilesDir() + "/prompt/ref.png"), "ref");
  seedPromptImageIntoScratch(desktop_ + "/elsewhere.png");  // outside the files folder: nothing
}

TEST_F(BrokerTest, CleaningRemovesOldCallFoldersWithoutFollowingLinks) {
  const std::string oldIn = blenderScratchInDir() + "/aaaaaaaaaaaa-0";
  const std::string youngOut = blenderScratchOutDir() + "/bbbbbbbbbbbb-0";
  writeFile(oldIn + "/x.blend", "x");
  writeFile(youngOut + "/y.glb", "y");
  writeFile(blenderScratchFilesDir() + "/keep.png", "k");
  fs::create_directory_symlink(outside_, blenderScratchOutDir() + "/cccccccccccc-1");
  // Set after the file inside was written, since creating it renews the folder's own time.
  setAge(oldIn, 25 * 3600);
  // Ages the link itself, so it looks like an old call folder. Cleaning must remove the link and
  // leave its target alone.
  setAge(blenderScratchOutDir() + "/cccccccccccc-1", 25 * 3600);
  // As old as the removed folders, but it lies in the files mirror, which cleaning must not empty
  // by age.
  setAge(blenderScratchFilesDir() + "/keep.png", 25 * 3600);
  cleanBlenderScratch();
  EXPECT_FALSE(exists(oldIn));
  EXPECT_FALSE(exists(blenderScratchOutDir() + "/cccccccccccc-1"));
  EXPECT_TRUE(exists(youngOut + "/y.glb"));
  EXPECT_TRUE(exists(blenderScratchFilesDir() + "/keep.png"));
  EXPECT_EQ(readAll(outside_ + "/secret.png"), "secret");
}

}  // namespace broker_test
}  // namespace kavrino::blender
