/*
 * Checks the thread-setup classifier and the log sanitiser against tables of error texts, log
 * fixtures and real system call failures. Tests that need files make a temporary directory,
 * arrange logs or locked folders in it and remove it at the end. The expected strings are compared
 * in full, so a change of wording in the user's text or in a summary has to be made here too.
 */
#include "codex/supervision/engine_errors.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"

namespace kavrino::codex::supervision {
namespace {

namespace fs = std::filesystem;

// KAVRINO_SOURCE_DIR must be defined by the build as a string literal, because the fixtures are
// read from the source tree.
const std::string kLogs = std::string(KAVRINO_SOURCE_DIR) + "/codex/supervision/testdata/mcp_logs/";

const char* const kClosing =
    " in time. Nothing was sent to the model and no credits were used. Please send your message again; if it keeps "
    "happening, restart Kavrino Studio. (thread_setup_failed)";

// Logs written by the real `mcp` and `kavrino-harness-mcp` subcommands at each stage of
// their start, kept as fixtures (testdata/mcp_logs/generate.mjs writes them again).
TEST(ThreadSetup, StuckServerFromRealLogs) {
  // mkdtemp replaces the X's in its argument, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/kavrino-stuck-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The harness log lives beside the product server's log: copy the pairs into place.
  auto place = [&](const std::string& kavrino, const std::string& as, const std::string& harness) {
    std::string log = dir + "/" + as;
    fs::copy_file(kLogs + kavrino, log, fs::copy_options::overwrite_existing);
    // The harness log takes the stem of the main log: "f.log" is paired with "f-harness.log".
    // Giving each case its own name keeps one case from finding the harness log of another.
    if (!harness.empty()) fs::copy_file(kLogs + harness, dir + "/" + fs::path(as).stem().string() + "-harness.log");
    return log;
  };
  struct Case {
    std::string log;
    bool harness;
    std::string server, phase;
  };
  // The files are copied while this array is being built, so they are in place before the loop
  // starts. "missing.log" is never created and stands for a log that can't be read.
  const Case cases[] = {
      {place("started.log", "a.log", ""), false, "kavrino", "starting"},
      {place("initialize.log", "b.log", ""), false, "kavrino", "connecting"},
      {place("tools_requested.log", "c.log", ""), false, "kavrino", "loading its tools"},
      {place("served.log", "d.log", ""), false, "", ""},
      {place("served.log", "e.log", ""), true, "kavrino_harness", "starting"},  // no harness log at all
      {place("served.log", "f.log", "harness_started.log"), true, "kavrino_harness", "starting"},
      {place("served.log", "g.log", "harness_served.log"), true, "", ""},
      {dir + "/missing.log", false, "", ""},
      {"  ", true, "", ""},
  };
  for (const auto& c : cases) {
    // A blank server name must fall back to "kavrino", which is why the table expects that name.
    auto [server, phase] = codexStuckKavrinoMCPServer(" ", c.log, c.harness);
    EXPECT_EQ(server, c.server) << c.log << " harness=" << c.harness;
    EXPECT_EQ(phase, c.phase) << c.log << " harness=" << c.harness;
  }
  fs::remove_all(dir);
}

TEST(ThreadSetup, ClassifiesStartFailures) {
  char tmpl[] = "/tmp/kavrino-setup-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  fs::copy_file(kLogs + "initialize.log", dir + "/initialize.log");
  fs::copy_file(kLogs + "served.log", dir + "/served.log");
  struct Case {
    std::string error, log;
    bool harness;
    std::string want;  // empty: unchanged
  };
  // The first three rows name the server in the text and need no log; "exited" maps to no phase,
  // hence "didn't start". The time-out rows depend on the log: "unreadable.log" does not exist, so
  // the general text appears. The last row points to a log that shows a stuck server, yet stays
  // unchanged because its text is not a time-out.
  const Case cases[] = {
      {"thread/start failed: required MCP servers failed to initialize: kavrino: tools/list timed out; other: x", "",
       false, "the Kavrino Studio tools (MCP server \"kavrino\") didn't finish loading its tools"},
      {"Required MCP server failed to initialize: my.srv-1: handshake failed", "", false,
       "the MCP server \"my.srv-1\" didn't finish connecting"},
      {"required mcp servers failed to initialize: kavrino_harness: exited", "", false,
       "the Kavrino local tools (MCP server \"kavrino_harness\") didn't start"},
      {"Timed out waiting for thread/start", dir + "/initialize.log", false,
       "the Kavrino Studio tools (MCP server \"kavrino\") didn't finish connecting"},
      {"timed out waiting for thread/resume", dir + "/unreadable.log", false,
       "the AI engine didn't finish starting this chat"},
      {"timed out waiting for thread/start", dir + "/served.log", true,
       "the Kavrino local tools (MCP server \"kavrino_harness\") didn't finish starting"},
      {"model not found", dir + "/initialize.log", false, ""},
  };
  for (const auto& c : cases) {
    base::Error in(c.error);
    base::Error got = codexClassifyThreadSetupError(in, "kavrino", c.log, c.harness);
    if (c.want.empty()) {
      EXPECT_EQ(got.text(), c.error);
      EXPECT_FALSE(got.hasKind(kCodexThreadSetupKind));
      continue;
    }
    // The message holds the user's text alone, while the engine's own words stay reachable through
    // the cause.
    EXPECT_EQ(got.message(), "Couldn't start the chat: " + c.want + kClosing) << c.error;
    ASSERT_NE(got.cause(), nullptr);
    EXPECT_EQ(got.cause()->text(), c.error);
    // Classified once: a second pass and a wrapped one change nothing.
    EXPECT_EQ(codexClassifyThreadSetupError(got, "kavrino", "", false).message(), got.message());
    // The kind must be found through an outer wrap as well, or the error would be classified again
    // higher up.
    base::Error wrapped = base::wrap(got, "turn");
    EXPECT_EQ(codexClassifyThreadSetupError(wrapped, "kavrino", "", false).text(), wrapped.text());
  }
  // The text is one the classifier would normally act on, so it is the kind alone that lets this
  // error through.
  base::Error stalled = base::Error("timed out waiting for thread/start", std::string(kCodexPreDispatchStuckKind));
  EXPECT_EQ(codexClassifyThreadSetupError(stalled, "kavrino", "", false).message(), stalled.message());
  fs::remove_all(dir);
}

TEST(EngineErrorLog, SanitiserTable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"failed at /home/u/my proj/a.lua: denied", "failed at <path>: denied"},
      {"failed at /home/u/proj/a b.lua", "failed at <path> b.lua"},
      {"open ~/x/y", "open <path>"},
      {"x=/etc/passwd,(/a/b) [/c]", "x=<path>,(<path>) [<path>]"},
      {"see C:\\Program Files\\Kavrino\\app.exe now", "see <path> now"},
      {"\\\\?\\C:\\very long\\path x", "<path> x"},
      {"share \\\\server\\share\\dir name\\f.txt end", "share <path> end"},
      {"read \"/home/u/secret.txt\" and 'it''s' `cmd /x`", "read \"<value>\" and '<value>''<value>' `<value>`"},
      {"multi \"line\nvalue\" 'no\nmatch'", "multi \"<value>\" 'no\nmatch'"},
      {"ratio 1/2 and a/b stay", "ratio 1/2 and a/b stay"},
      {"\x1b[31merror\x1b[0m: /tmp/x", "error: <path>"},
      {"\x1b[1mboot\x1b[0m: Failed to load configuration: config.toml:3:1: unclosed \x1b[31mtable\x1b[0m",
       "boot: Codex config file can't be loaded (class=syntax line=3 col=1)"},
      {"Error loading config: /home/u/.codex/config.toml:12:5: invalid type: string \"x\", expected a boolean",
       "Error loading config: Codex config file can't be loaded (class=value line=12 col=5)"},
      {"failed to read config file /home/u/.codex/config.toml: stream did not contain valid UTF-8",
       "Codex config file can't be read (class=encoding)"},
      {"Failed to load configuration: config.toml:3:1: unclosed table",
       "Codex config file can't be loaded (class=syntax line=3 col=1)"},
      {"boot: invalid configuration (duplicate key `model`)", "boot: Codex config file can't be loaded (class=duplicate line=0 col=0)"},
      {"at C:\\Users\\u\\.codex\\config.toml:1:2: unexpected eof", "at Codex config file can't be loaded (class=syntax line=1 col=2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCodexEngineErrorForLog(c.in), c.want) << c.in;
  EXPECT_EQ(codexEngineErrForLog(nullptr), "<nil>");
  base::Error e("open /home/u/x");
  EXPECT_EQ(codexEngineErrForLog(&e), "open <path>");
}

TEST(EngineErrorLog, LastPathStart) {
  struct Case {
    const char* text;
    long want;
  };
  // The results are offsets: in "x=~/c" the "=" is the delimiter, so the path starts at 2. "plain"
  // has a last word that is no path, and "end " has no last word.
  const Case cases[] = {{"at /a/b", 3}, {"x=~/c", 2}, {"C:\\d", 0}, {"at \\\\srv", 3}, {"plain", -1}, {"end ", -1}, {"", -1}};
  for (const auto& c : cases) EXPECT_EQ(lastPathStart(c.text), c.want) << c.text;
}

// Real failures of the file system, made by the calls that produce them.
TEST(EngineErrorLog, FileSystemErrorClasses) {
  char tmpl[] = "/tmp/kavrino-fserr-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string locked = dir + "/locked";
  fs::create_directory(locked);
  // Without search permission on the directory, opening anything inside it fails with EACCES for
  // an ordinary user.
  fs::permissions(locked, fs::perms::none);
  std::ofstream(dir + "/file") << "x";

  auto missing = base::readFile(dir + "/nope/config.toml");
  // The path already exists as a file, so mkdir fails with EEXIST.
  ASSERT_NE(::mkdir((dir + "/file").c_str(), 0700), 0);
  base::Error exists = base::errnoError("mkdir " + dir + "/file", errno);
  // On Linux /dev/full opens normally and fails writes with ENOSPC, which gives a disk-full error
  // without filling a disk. Its number is 28, and the class expected below carries that number
  // instead of a name.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_LT(::write(full, "x", 1), 0);
  base::Error noSpace = base::errnoError("write " + dir + "/config.toml", errno);
  ::close(full);
  base::Error fixed = base::wrap(codexRecoveryFixedError("backup copy differs from the original"), "recover");

  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(codexFSErrClassForLog(&missing.error()), "op=open class=not_exist");
  // Root passes permission checks, so the locked directory would not produce the error. The
  // wrapped EACCES below is built by hand and covers the same class for any user.
  if (::geteuid() != 0) {
    auto denied = base::readFile(locked + "/config.toml");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(codexFSErrClassForLog(&denied.error()), "op=open class=permission");
  }
  base::Error deniedWrapped = base::wrap(base::errnoError("open " + locked + "/x", EACCES), "recover config");
  EXPECT_EQ(codexFSErrClassForLog(&deniedWrapped), "op=open class=permission");
  EXPECT_EQ(codexFSErrClassForLog(&exists), "op=mkdir class=exist");
  EXPECT_EQ(codexFSErrClassForLog(&noSpace), "op=write class=errno_28");
  base::Error plain("no errno");
  EXPECT_EQ(codexFSErrClassForLog(&plain), "class=other");
  base::Error bare = base::errnoError("kill", EINVAL);
  EXPECT_EQ(codexFSErrClassForLog(&bare), "op=kill class=invalid");
  // A fixed recovery error is logged by its own text, even when wrapped, instead of by a class.
  EXPECT_EQ(codexFSErrClassForLog(&fixed), "backup copy differs from the original");
  EXPECT_EQ(codexFSErrClassForLog(nullptr), "none");
  // These errors were made with paths under the temporary directory, and none of it may reach the
  // log text.
  for (const base::Error* e : {&missing.error(), &noSpace, &deniedWrapped})
    EXPECT_EQ(codexFSErrClassForLog(e).find(dir), std::string::npos);

  // The permissions come back first, because remove_all has to open the directory to empty it.
  fs::permissions(locked, fs::perms::owner_all);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavrino::codex::supervision
