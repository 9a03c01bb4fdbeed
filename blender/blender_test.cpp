/*
 * Exercises the Blender integration, from text and version helpers up to launched Blender
 * processes, with loopback servers standing in for the services it calls. The fixture points the
 * code at a temporary data folder, a home and an adapter service through environment variables, so
 * they must be set before the first call. Most paths run from ensureBlender or
 * ensureCurrentBlender, which launch or adopt a Blender, through runBlenderCode or a tool handler,
 * to checks on files, processes and notices. The state, token, busy and launch record files link
 * those calls, and some tests write them by hand to stage a hung, dead or replaced Blender.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/net/loopback_fakes_test.h"
#include <re2/re2.h>
#include "agentenv/local_settings.h"
#include "base/net/url.h"
#include "base/net/http_client.h"
#include "base/path.h"
#include "base/strings.h"
#include "blender/adapter_script.h"
#include "blender/addon_host_test.h"
#include "blender/checkpoints.h"
#include "blender/crash_check.h"
#include "blender/previews.h"
#include "blender/rbxmonkey.h"
#include "blender/render_manifest.h"
#include "blender/render_roots.h"
#include "blender/render_tool.h"
#include "blender/route_recorder_test.h"
#include "blender/client.h"
#include "blender/folders.h"
#include "blender/launch.h"
#include "blender/paths.h"
#include "blender/recovery.h"
#include "blender/restart.h"
#include "blender/safe_files.h"
#include "blender/tools.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "mcp/tool_steps.h"
#include "platform/process_inspect.h"

namespace kavrino::blender {
namespace blender_test {

using namespace std::chrono_literals;
using base::net::testing_support::LoopbackServer;

// One launch test searches Blender's whole environment for this text, so it has to be distinctive
// enough not to turn up there by chance.
const std::string kKey = "kavrino_unitKey0123456789";

// A file that can't be opened reads as an empty string, not as an error. launchedPIDs() relies on
// this before the first launch, when there is no record yet.
std::string readText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The fake adapter with another version in its version line, so adapterSource("1.2.0") declares
// 1.2.0 and is otherwise unchanged. The swap looks for the exact text with 1.0.0; if the fake's
// own line changes, the replacement finds nothing and each "new" version silently stays the old
// one.
std::string adapterSource(const std::string& version) {
  std::string text = readText(std::string(KAVRINO_SOURCE_DIR) + "/tests/fakes/blender_adapter.py");
  return base::replaceAll(text, "ADAPTER_VERSION = \"1.0.0\"", "ADAPTER_VERSION = \"" + version + "\"");
}

// The service's adapter route: the payload is set per test, requests are counted.
struct AdapterService {
  // Tests change the payload while a request may be in progress, so the payload fields share this
  // lock. The request count is atomic instead, because tests read it without the lock.
  std::mutex mu;
  std::string source;  // guarded by mu
  std::string digest;  // guarded by mu; empty: the right one
  int status = 200;    // guarded by mu
  std::atomic<int> requests{0};
  // Declared last on purpose: members are built in order and destroyed in reverse, so the handler
  // can't run before the fields it uses exist or after they are gone.
  LoopbackServer server{[this](base::net::ResponseWriter& w, base::net::Request& r) {
    // Tests in other processes may reach this port (one they had just freed and probe):
    // only the adapter route is counted.
    if (r.path == "/edge/blender/adapter") requests++;
    std::lock_guard lock(mu);
    // A set failure status wins over the path check: with 503 even an unknown path answers 503,
    // and 404 is given for a wrong path only while the status is 200.
    if (r.path != "/edge/blender/adapter" || status != 200) return base::net::writeText(w, status == 200 ? 404 : status, "no");
    // The payload's version is the fixed text "x", while tests expect versions such as 1.2.0, so
    // those have to come from the source's own version line. An empty digest is replaced by the
    // hash of the source as it stands at this request.
    base::Json payload = {{"version", "x"}, {"sha256", digest.empty() ? base::hexEncode(base::sha256(source)) : digest}, {"source", source}};
    base::net::writeJSON(w, 200, payload);
  }};
  // All three values change under one lock, so a request can't pair a new source with the digest
  // of the one before it. The defaults describe a healthy service: right digest, status 200.
  void serve(std::string text, std::string sum = "", int st = 200) {
    std::lock_guard lock(mu);
    source = std::move(text);
    digest = std::move(sum);
    status = st;
  }
};

// Gives a test its own folder tree, environment and adapter service. service_ is built with the
// fixture, before SetUp runs, so its address is known when the service setting is written.
class BlenderTest : public ::testing::Test {
 protected:
  // The environment is process-wide, so each variable set here has to be in TearDown's list as
  // well, or it leaks into the next test.
  void SetUp() override {
    // mkdtemp writes the name it chose into this buffer, which is why it is a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/blender-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A data folder whose name needs escaping in Python code.
    userData_ = dir_ + "/user \"data\\ dir";
    std::filesystem::create_directories(userData_);
    std::filesystem::create_directories(dir_ + "/home");
    base::env::set("KAVRINO_USERDATA", userData_);
    base::env::set("HOME", dir_ + "/home");
    base::env::set("XDG_CONFIG_HOME", dir_ + "/config");
    base::env::set("KAVRINO_SERVICE_URL", "http://" + service_.server.address());
    base::env::set("KAVRINO_BLENDER_PATH", "/usr/bin/blender");
    // A name that looks like a secret, planted in the environment Blender is launched from. The
    // launch test then goes through the running process's variables and fails if such a name got
    // through.
    base::env::set("SOME_SERVICE_TOKEN", "must-not-reach-blender");
    // Confined launches are the end-to-end suites' part; here Blender runs unconfined on purpose.
    base::env::set("KAVRINO_BLENDER_SANDBOX", "off");
    // The published version and the failed updates are remembered per process. Left over from an
    // earlier test, they would hide a newly served adapter or suppress an update this test
    // expects.
    resetPublishedAdapterVersionForTesting();
    resetBlenderUpdateFailuresForTesting();
    // The default adapter is 1.0.0; tests that need newer features serve another version before
    // their first launch.
    service_.serve(adapterSource("1.0.0"));
  }
  // Processes go first, the environment second and the folder last: the launch record is found
  // through the environment and lies in the folder, so neither may go while process ids are still
  // being read from it.
  void TearDown() override {
    // Every Blender this test launched ends with it.
    for (int64_t pid : launchedPIDs()) (void)killBlenderProcess(pid);
    // A second pass, so that all processes have been told to end before the first wait. Their
    // exits overlap instead of adding up to 10 seconds each.
    for (int64_t pid : launchedPIDs()) waitBlenderProcessExit(pid, 10s);
    for (const char* name : {"KAVRINO_USERDATA", "HOME", "XDG_CONFIG_HOME", "KAVRINO_SERVICE_URL",
                             "KAVRINO_BLENDER_PATH", "SOME_SERVICE_TOKEN", "PORT", "KAVRINO_BLENDER_SANDBOX"}) {
      base::env::unset(name);
    }
    // The launching side drops a Blender's state file when that Blender exits, which may
    // happen while the folder is being removed: a file gone under the walk is retried.
    std::error_code ec;
    // Five attempts at most; the error code of the last one decides the check below, so a folder
    // that really can't be removed still fails the test.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::filesystem::remove_all(dir_, ec);
      if (!ec) break;
    }
    EXPECT_FALSE(ec) << ec.message();
  }

  // The process ids in the launch record, which is a JSON array of objects with "pid" and "start".
  // With no file, or with text that is not an array, the list is empty, so TearDown also works for
  // tests that launched nothing.
  std::vector<int64_t> launchedPIDs() {
    std::vector<int64_t> out;
    auto doc = base::parseJson(readText(blenderLaunchRecordPath()));
    if (doc && doc->is_array())
      for (const auto& e : *doc) out.push_back(e["pid"].get<int64_t>());
    return out;
  }

  // A proxy for the chat session "s1". Tests that put checkpoints in place by hand use the folder
  // of the same name, because a recovery through this proxy looks there.
  std::unique_ptr<mcp::MCPProxy> proxy() {
    return std::make_unique<mcp::MCPProxy>(kKey, dir_, "s1", 0, "", dir_ + "/mcp.log", "", "", "");
  }

  // Runs code that is expected to succeed and returns what it printed. Problems are recorded with
  // EXPECT, since ASSERT can't be used in a function that returns a value; the caller goes on with
  // an empty or partial output.
  std::string run(const BlenderClient& c, const std::string& code) {
    // Blender may spend 30 seconds on the code and the client waits 40, which leaves time for
    // Blender's own time-out answer to arrive before the client gives up.
    auto r = runBlenderCode(c, code, 30, 40s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r) return "";
    EXPECT_TRUE(r->ok) << r->error.value_or("");
    return r->output;
  }

  std::string dir_;
  std::string userData_;
  AdapterService service_;
};

// Parts compare as numbers, not text: 1.10.0 is at least 1.9.9 because 10 exceeds 9. A part left
// out counts as zero, so 1.5 equals 1.5.0 and 4.2.0 equals 4.2. A part that is no number counts as
// zero too, which makes x.1 equal to 0.1, and an empty version is below 1.5.12.
TEST(BlenderPure, VersionComparison) {
  struct Case {
    const char* have;
    const char* want;
    bool atLeast;
  } cases[] = {{"1.10.0", "1.9.9", true}, {"1.5", "1.5.0", true},    {"", "1.5.12", false},
               {"1.5.12.3", "1.5.12", true}, {"1.5.9", "1.6.0", false}, {"3.4.1", "4.2", false},
               {"4.2.0", "4.2", true},     {"x.1", "0.1", true}};
  for (const auto& c : cases) EXPECT_EQ(blenderVersionAtLeast(c.have, c.want), c.atLeast) << c.have << " vs " << c.want;
}

TEST(BlenderPure, SecretNamesNeverReachBlender) {
  // The match ignores case, as python_path and gh_token show, and reaches beyond the usual words
  // to names such as DATABASE_URL and SSH_AUTH_SOCK.
  for (const char* name : {"KAVRINO_API_KEY", "python_path", "OPENAI_API_KEY", "gh_token", "MY_SECRET", "SSH_AUTH_SOCK",
                           "DB_PASSWORD", "DATABASE_URL"}) {
    EXPECT_TRUE(blenderEnvIsSecret(name)) << name;
  }
  // TOKENIZER is the edge case: it contains TOKEN, but not as a word of its own, and has to pass.
  for (const char* name : {"PATH", "HOME", "TOKENIZER", "LANG", "DISPLAY"}) EXPECT_FALSE(blenderEnvIsSecret(name)) << name;
  // An unconfined launch names (and makes) the user's Documents/Kavrino/Blender: in a home
  // of this test's own, never the real user's.
  char tmpl[] = "/tmp/blender-env-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  std::string realHome = base::env::get("HOME");
  base::env::set("HOME", home);
  // Five inputs and one addition become three entries. GITHUB_TOKEN is dropped as a secret, "=odd"
  // has no name and "NOEQ" no value, and the inherited KAVRINO_BLENDER_FILES gives way to the
  // folder in the current home. The added KAVRINO_BLENDER_TOKEN goes in last and is kept although
  // its name looks secret.
  auto env = blenderLaunchEnv("linux", {"PATH=/bin", "GITHUB_TOKEN=x", "KAVRINO_BLENDER_FILES=old", "=odd", "NOEQ"},
                              {"KAVRINO_BLENDER_TOKEN=t"}, false);
  // HOME is put back before the first ASSERT, which would leave the test early and keep later
  // tests in a deleted home. An unset HOME is unset again, not set to an empty text.
  if (realHome.empty()) base::env::unset("HOME");
  else base::env::set("HOME", realHome);
  std::filesystem::remove_all(home);
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], "PATH=/bin");
  EXPECT_EQ(env[1], "KAVRINO_BLENDER_FILES=" + home + "/Documents/Kavrino/Blender");
  EXPECT_EQ(env[2], "KAVRINO_BLENDER_TOKEN=t");
}

// The flag depends on the version: 3.4.1 must not get --online-mode, 4.2.1 must. The third case,
// an empty version with the last argument true, gets the flag but neither --background nor
// --factory-startup.
TEST(BlenderPure, OnlineModeOnlyFromBlender42) {
  using V = std::vector<std::string>;
  EXPECT_EQ(blenderLaunchArgs("s.py", "3.4.1", false),
            (V{"--background", "--factory-startup", "--python-use-system-env", "--python", "s.py"}));
  EXPECT_EQ(blenderLaunchArgs("s.py", "4.2.1", false),
            (V{"--background", "--factory-startup", "--online-mode", "--python-use-system-env", "--python", "s.py"}));
  EXPECT_EQ(blenderLaunchArgs("s.py", "", true), (V{"--online-mode", "--python-use-system-env", "--python", "s.py"}));
}

// A probe that failed (here: the first run prints nothing) is asked again; a version read
// is kept for the same executable.
TEST(BlenderPure, AFailedVersionProbeIsNotRemembered) {
  char tmpl[] = "/tmp/blender-version-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string exe = dir + "/blender";
  base::AtomicWriteOptions executable;
  executable.mode = 0755;
  ASSERT_TRUE(base::atomicWriteFile(
      exe, "#!/bin/sh\nif [ -e \"$0.ran\" ]; then echo 'Blender 3.4.1'; exit 0; fi\n: > \"$0.ran\"\nexit 1\n", executable));
  EXPECT_EQ(blenderExecutableVersion(exe), "");
  EXPECT_EQ(blenderExecutableVersion(exe), "3.4.1");
  // Without the marker a new run would fail again, so a third answer of 3.4.1 can only be the
  // remembered one.
  std::filesystem::remove(exe + ".ran");
  EXPECT_EQ(blenderExecutableVersion(exe), "3.4.1");
  std::filesystem::remove_all(dir);
}

// The rule for the time limit: a positive number is used up to a ceiling of 600 seconds, anything
// else means 60. So 2.5 stays 2.5, 1000, 1e308 and infinity become 600, and zero, -5, the text
// "30" and not-a-number become 60. Not-a-number is easy to break, since each comparison with it is
// false.
TEST(BlenderPure, RunTimeoutsAndResultTexts) {
  struct T {
    base::Json args;
    double seconds;
  } timeouts[] = {{base::Json::object(), 60},
                  {{{"timeout", 0}}, 60},
                  {{{"timeout", -5}}, 60},
                  {{{"timeout", "30"}}, 60},
                  {{{"timeout", 1000}}, 600},
                  {{{"timeout", 1e308}}, 600},
                  {{{"timeout", std::numeric_limits<double>::infinity()}}, 600},
                  {{{"timeout", std::numeric_limits<double>::quiet_NaN()}}, 60},
                  {{{"timeout", 2.5}}, 2.5}};
  for (const auto& t : timeouts) EXPECT_EQ(blenderRunTimeoutSeconds(t.args), t.seconds) << t.args.dump();

  using O = std::optional<std::string>;
  // Output that is only blanks counts as none. A failure with a missing error and one with an
  // empty error read the same, but an empty result is still a result and gets its line.
  EXPECT_EQ(formatBlenderRunResult(true, "  \n", std::nullopt, std::nullopt), "Done (no output).");
  EXPECT_EQ(formatBlenderRunResult(false, "", std::nullopt, std::nullopt), "Blender reported an error without details.");
  EXPECT_EQ(formatBlenderRunResult(false, "", O(""), std::nullopt), "Blender reported an error without details.");
  EXPECT_EQ(formatBlenderRunResult(true, "", std::nullopt, O("")), "result = ");
  // The full form fixes the order as output, result, error, with the line ends at the end of
  // output and error trimmed so that no blank lines appear between them.
  EXPECT_EQ(formatBlenderRunResult(false, "out\n\n", O("Traceback\n"), O("3")), "out\nresult = 3\nTraceback");
}

TEST(BlenderPure, MarkerLines) {
  // When several lines carry the marker, the last one counts, and blanks around the line and the
  // path are dropped.
  EXPECT_EQ(savedScenePath("noise\n KAVRINO_SCENE_PATH=/a.blend \nKAVRINO_SCENE_PATH= /b.blend\n"), "/b.blend");
  // An empty path after the marker and no marker at all are different answers: the first is a
  // present but empty text, the second no value.
  EXPECT_EQ(savedScenePath("KAVRINO_SCENE_PATH=\n"), "");
  EXPECT_FALSE(savedScenePath("nothing"));
  // Here the first marker line gives the answer even though a later one holds an empty list, the
  // reverse of the scene path rule above. A list that is not valid JSON gives no value, so it
  // isn't mistaken for a clean check.
  auto problems = folderCheckProblems("x\n   KAVRINO_FOLDER_CHECK [\"PermissionError: no\"]  \nKAVRINO_FOLDER_CHECK []\n");
  ASSERT_TRUE(problems);
  EXPECT_EQ(*problems, std::vector<std::string>{"PermissionError: no"});
  EXPECT_FALSE(folderCheckProblems("KAVRINO_FOLDER_CHECK {bad"));
  // The version line is matched exactly: a second blank before the equals sign is enough to find
  // no version.
  EXPECT_EQ(adapterVersionOf("x\nADAPTER_VERSION = \"2.1\"\n"), "2.1");
  EXPECT_EQ(adapterVersionOf("ADAPTER_VERSION  = \"2.1\"\n"), "");
  // The path has to be absolute and on one line once the blanks around it are trimmed; whatever
  // fails that becomes an empty text.
  EXPECT_EQ(checkpointScenePath(" /a/b.blend "), "/a/b.blend");
  for (const char* bad : {"", "rel.blend", "/a\nb.blend"}) EXPECT_EQ(checkpointScenePath(bad), "") << bad;
}

TEST_F(BlenderTest, CreditsRuleExtendsOnlyRunPython) {
  // The third tool carries the prefixed form of the same name and has no description, so one list
  // covers both spellings and the missing field.
  std::vector<base::Json> tools = {{{"name", "kavrino_blender_run_python"}, {"description", "Runs."}},
                                   {{"name", "other"}, {"description", "Other."}},
                                   {{"name", "mcp__kavrino__kavrino_blender_run_python"}}};
  // With the mode off the list has to come back equal to the input, not merely similar.
  EXPECT_EQ(addCreditsModeBlenderFileRule(tools), tools);
  base::env::set("KAVRINO_CREDITS_MODE", "1");
  auto out = addCreditsModeBlenderFileRule(tools);
  base::env::unset("KAVRINO_CREDITS_MODE");
  std::string files = dir_ + "/home/Documents/Kavrino/Blender";
  EXPECT_TRUE(base::startsWith(out[0]["description"].get<std::string>(), "Runs. Files: only read and write files inside " + files + "."));
  EXPECT_EQ(out[1], tools[1]);
  // The rule is joined on with a blank, so a tool without a description ends up with a text that
  // begins with that blank.
  EXPECT_TRUE(base::startsWith(out[2]["description"].get<std::string>(), " Files:"));
}

TEST_F(BlenderTest, UserFoldersFallBackWhileDocumentsAreBlocked) {
  std::string docs = dir_ + "/home/Documents/Kavrino/Blender";
  // Asking for the folder also creates it, as the next check confirms. Callers can write into the
  // answer without making it first.
  EXPECT_EQ(kavrinoFolder("Blender", "files"), docs);
  EXPECT_TRUE(std::filesystem::is_directory(docs));
  base::makeDirs(blenderDataDir(), 0700);
  // The marker file holds one problem per line. Its presence alone moves the folders to the data
  // folder, under the second argument's name; the first line is the one quoted to the user.
  std::ofstream(blenderDocumentsBlockedPath()) << "PermissionError: denied\nOSError: other";
  EXPECT_EQ(kavrinoFolder("Blender", "files"), blenderDataDir() + "/files");
  EXPECT_EQ(kavrinoFolder("Renders", "renders"), blenderDataDir() + "/renders");
  auto p = proxy();
  // Noted twice but told once: the first answer after it carries the notice, and the second answer
  // below must come out exactly as it went in.
  noteBlockedDocuments(*p);
  noteBlockedDocuments(*p);
  auto answer = p->withBlenderNotice(mcp::toolTextResponse("1", "x", false));
  EXPECT_NE(answer.Result.find("Note: Blender can't write to the Documents folder on this computer (PermissionError: denied)"),
            std::string::npos);
  EXPECT_EQ(p->withBlenderNotice(mcp::toolTextResponse("2", "x", false)).Result, R"({"content":[{"type":"text","text":"x"}]})");
}

TEST_F(BlenderTest, AdapterDownloadDigestFallbackAndCache) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  std::string source = adapterSource("1.2.0");
  std::string upper = base::hexEncode(base::sha256(source));
  // The digest is right except for its letter case. The comparison is exact, so an upper-case
  // digest is refused like a wrong one.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  service_.serve(source, upper);
  auto refused = downloadBlenderAdapterForProtocol(kKey, "2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "adapter checksum mismatch");
  // No good copy has been stored at this point, so there is nothing to fall back on and the
  // refused download becomes the caller's error.
  EXPECT_FALSE(ensureBlenderAdapterScript(kKey));

  service_.serve(source);
  auto path = ensureBlenderAdapterScript(kKey);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(readText(*path), source);
  struct stat before;
  ::stat(path->c_str(), &before);
  // Lets time pass between the two calls, so that a rewrite would show in the nanoseconds of the
  // modification time compared below.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ensureBlenderAdapterScript(kKey));
  struct stat after;
  ::stat(path->c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);  // same text: not rewritten

  // Counting starts here because the calls above made requests of their own. Two questions for the
  // version may add just one request, since the second is answered from memory.
  int start = service_.requests.load();
  EXPECT_EQ(publishedBlenderAdapterVersion(kKey), "1.2.0");
  EXPECT_EQ(publishedBlenderAdapterVersion(kKey), "1.2.0");
  EXPECT_EQ(service_.requests.load(), start + 1);
  // One second past the 10 minutes a version is kept, so the next question has to go to the
  // service again. That request fails, which is why the count still rises to start + 2 while the
  // answer comes from disk.
  clock.advance(601s);
  service_.serve("", "", 503);  // down: the copy on disk answers
  EXPECT_EQ(publishedBlenderAdapterVersion(kKey), "1.2.0");
  EXPECT_EQ(service_.requests.load(), start + 2);
  // The clock is a local of this test; the process-wide pointer to it has to be cleared before it
  // goes out of scope.
  base::setClockForTesting(nullptr);
}

TEST_F(BlenderTest, FileLayerRefusesLinksBelowTheRootsWhileLinkSafe) {
  namespace fs = std::filesystem;
  const std::string renders = kavrinoFolder("Renders", "renders");
  const std::string outside = dir_ + "/outside";
  // Everything a followed link could reach lies in this folder. Checking its contents afterwards
  // shows whether an operation went through a link, even if it reported success.
  fs::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "secret";
  fs::create_directory_symlink(outside, renders + "/linked-dir");
  fs::create_symlink(outside + "/secret.txt", renders + "/linked-file");
  ::mkfifo((renders + "/pipe").c_str(), 0600);
  std::ofstream(renders + "/plain.txt") << "plain";
  fs::create_directory_symlink(dir_, dir_ + "-alias");  // a system alias above the roots

  // Off: plain file operations, links followed.
  EXPECT_FALSE(blenderLinkSafe());
  // The same path is refused further down once link-safe mode is on, so this read shows that the
  // mode makes the difference and not the folder layout.
  EXPECT_EQ(*readBlenderRegular(renders + "/linked-dir/secret.txt"), "secret");

  base::makeDirs(blenderDataDir(), 0700);
  fs::create_symlink("/nonexistent", blenderConfinedMarkerPath());  // a dangling link still counts
  ASSERT_TRUE(blenderLinkSafe());
  // A link above the known folders is allowed: the path through the alias is matched to the
  // Renders folder itself, and what lies below is split into "a" and "b.png". Neither of those
  // exists, so a path can be classified before its file is made.
  auto classified = classifyBlenderPath(dir_ + "-alias/home/Documents/Kavrino/Renders/a/b.png");
  ASSERT_TRUE(classified);
  EXPECT_EQ(classified->root, renders);
  EXPECT_EQ(classified->rest, (std::vector<std::string>{"a", "b.png"}));
  EXPECT_FALSE(classifyBlenderPath(dir_ + "/missing/chain/x"));  // no root: plain behaviour

  // Drops the text and keeps the outcome, so that reads fit the same table as the writes, removals
  // and renames.
  auto readStatus = [](const std::string& path) -> base::Status {
    auto r = readBlenderRegular(path);
    if (!r) return base::fail(r.error());
    return {};
  };
  // The cases run in this order on the same files. Reading the linked file has to come before the
  // last case, which replaces that link with a plain file.
  struct Case {
    const char* what;
    std::function<base::Status()> op;
    const char* errorHas;  // nullptr: succeeds
  } cases[] = {
      {"read through a linked folder", [&] { return readStatus(renders + "/linked-dir/secret.txt"); },
       "is not a plain folder"},
      {"write through a linked folder", [&] { return writeBlenderBytes(renders + "/linked-dir/new.txt", "x", 0600); },
       "is not a plain folder"},
      {"remove through a linked folder", [&] { return removeBlenderFile(renders + "/linked-dir/secret.txt"); },
       "is not a plain folder"},
      {"read a linked file", [&] { return readStatus(renders + "/linked-file"); }, "open "},
      {"read a fifo", [&] { return readStatus(renders + "/pipe"); }, "is not a regular file"},
      {"rename across folders", [&] { return renameBlenderFile(renders + "/plain.txt", renders + "/sub/plain.txt"); },
       "renameBlenderFile: "},
      {"atomic write over a linked file", [&] { return writeBlenderBytes(renders + "/linked-file", "replaced", 0600); }, nullptr},
  };
  for (const auto& c : cases) {
    auto s = c.op();
    if (c.errorHas) {
      ASSERT_FALSE(s) << c.what;
      EXPECT_NE(s.error().text().find(c.errorHas), std::string::npos) << c.what << ": " << s.error().text();
    } else {
      EXPECT_TRUE(s) << c.what << ": " << s.error().text();
    }
  }
  // The write over the link replaced the link itself: the file it pointed to keeps its text, and
  // the name in Renders is now a regular file with the new one.
  EXPECT_EQ(readText(outside + "/secret.txt"), "secret");
  EXPECT_EQ(*readBlenderRegular(renders + "/linked-file"), "replaced");
  EXPECT_FALSE(fs::is_symlink(renders + "/linked-file"));
  fs::create_symlink(outside + "/secret.txt", renders + "/another-link");
  // Removing a link is allowed, unlike removing through a linked folder, because only the link
  // goes and its target stays.
  EXPECT_TRUE(removeBlenderFile(renders + "/another-link"));
  EXPECT_TRUE(fs::exists(outside + "/secret.txt"));

  // Five is the length of "plain"; the refused rename left the file where it was. The empty suffix
  // below asks about the folder itself, which gives -1 like a missing file or a link to a folder.
  EXPECT_EQ(blenderRegularSize(renders + "/plain.txt"), 5);
  for (const char* bad : {"", "/missing.txt", "/linked-dir"}) EXPECT_EQ(blenderRegularSize(renders + bad), -1) << bad;

  // A link where a folder is wanted: moved aside while a confined Blender is in use, refused otherwise.
  EXPECT_FALSE(ensureBlenderDir(renders + "/linked-dir/sub", 0700));
  // A process-wide switch, set for one call and put back at once so that later file operations run
  // under the usual rules.
  blenderConfined = true;
  EXPECT_TRUE(ensureBlenderDir(renders + "/linked-dir/sub", 0700));
  blenderConfined = false;
  // The state of the name itself is checked, without following it. A plain directory check would
  // also accept the old link, since it points to a folder.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(renders + "/linked-dir")));
  EXPECT_FALSE(fs::exists(outside + "/sub"));

  // Fixed digits, two per byte as the caller expects, make each generated name the same. The first
  // file takes that name, so the second creation meets it on each try and has to give up instead
  // of overwriting it.
  auto saved = blenderRandomHex;
  blenderRandomHex = [](size_t n) { return std::string(n * 2, 'a'); };
  auto first = createBlenderFileExclusive(renders, "staged-", ".blend");
  ASSERT_TRUE(first);
  auto collided = createBlenderFileExclusive(renders, "staged-", ".blend");
  // The hook goes back before the ASSERT below, which could otherwise leave later tests with
  // predictable names.
  blenderRandomHex = saved;
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error().text(), "could not create a unique file in " + renders);
  EXPECT_TRUE(moveBlenderFile(*first, renders + "/moved.blend"));
  EXPECT_TRUE(fs::exists(renders + "/moved.blend"));
  // The alias lies beside the test's folder and not in it, so TearDown would leave it behind.
  // Removing a link this way takes the link and not the folder it names.
  fs::remove_all(dir_ + "-alias");
}

// A failure counts for less than 60 minutes: it still holds at 59 and is gone at exactly 60. It
// belongs to one version, so a newer one may be tried straight away.
TEST_F(BlenderTest, UpdateFailuresAreRememberedForAnHour) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  noteBlenderUpdateFailed("1.6.0");
  clock.advance(59min);
  EXPECT_TRUE(blenderUpdateRecentlyFailed("1.6.0"));
  EXPECT_FALSE(blenderUpdateRecentlyFailed("1.7.0"));
  clock.advance(1min);
  EXPECT_FALSE(blenderUpdateRecentlyFailed("1.6.0"));
  base::setClockForTesting(nullptr);
}

TEST_F(BlenderTest, LockHeldByALiveHolderIsNeverBroken) {
  auto held = acquireBlenderLock(blenderLockPath(), 1s);
  ASSERT_TRUE(held) << held.error().text();
  // Old age of the file means nothing while its holder lives.
  struct timespec old[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, blenderLockPath().c_str(), old, 0);
  // The holder is alive, so the wait has to run out even though the file's time now lies in 1970.
  // A lock judged by file age would be taken over here, and two sessions could start Blender at
  // once.
  auto second = acquireBlenderLock(blenderLockPath(), 700ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "timed out waiting for another session to start or restart Blender");
  // The same path can be locked again as soon as the holder lets go, which shows the failure above
  // came from the holder and not from the file.
  held->release();
  EXPECT_TRUE(acquireBlenderLock(blenderLockPath(), 1s));
}

// A Blender that runs a call holding Python's lock cannot answer its health check, yet it
// is there: a session that finds it so is told it is busy, and no second Blender starts.
TEST_F(BlenderTest, ABusyBlenderThatCannotAnswerIsNotJoinedByASecond) {
  auto first = ensureBlender(kKey);
  ASSERT_TRUE(first) << first.error().text();
  auto live = liveBlenderState();
  ASSERT_TRUE(live);
  // The busy file lies beside the state file and describes the call in progress. A session that
  // gets no answer from Blender can still read it.
  const std::string busyFile = live->path + ".busy";
  // PyDLL keeps Python's lock through the foreign call, here a read of a pipe that only this
  // test writes to: Blender stays unable to answer for as long as the checks below take on a
  // loaded machine, not for a fixed time they could outlast.
  const std::string gate = dir_ + "/busy-gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
  // The path is quoted by dumping it as JSON, which is also a valid Python string here. Opening
  // the pipe for reading and writing lets the open return without waiting for a writer, so the
  // code gets as far as the read that blocks.
  const std::string code = "import ctypes, os\nfd = os.open(" + base::Json(gate).dump() +
                           ", os.O_RDWR)\nctypes.PyDLL(None).read(fd, ctypes.create_string_buffer(1), 1)\nos.close(fd)";
  // The call runs in a thread of its own because it returns only once the pipe is written. Both
  // limits are 600 seconds, far above the waits below, so it doesn't end by timing out.
  std::thread busy([&] { (void)runBlenderCode(*first, code, base::Json(600), 600s); });
  // Frees Blender and joins the thread however the test ends. An ASSERT that returns early would
  // otherwise destroy a thread still joinable, which ends the whole process.
  struct Release {
    const std::string& gate;
    std::thread& t;
    ~Release() {
      // The call may not have opened the pipe yet: a write end opens only once a reader has.
      for (int i = 0; i < 600; ++i) {
        // Opening for writing without blocking fails as long as nobody has the pipe open for
        // reading, hence the retries: 600 times 50 ms, about 30 seconds. The single byte then
        // completes the read.
        int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          (void)!::write(fd, "x", 1);
          ::close(fd);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      t.join();
    }
  } release{gate, busy};
  // The file is awaited for up to 30 seconds, but running out of time is no failure here; the
  // ASSERT after both waits reports it.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !std::filesystem::exists(busyFile) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  // The busy file is written just before the call starts: wait until Blender has stopped
  // answering, so a check made in between does not find it answering.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       blenderHealth(*first) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(busyFile));
  auto second = ensureBlender(kKey);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), ::testing::HasSubstr("Blender is busy with another call"));
  // The error alone would not prove the point: a second process could have been started before it
  // was returned. The launch record has to hold one entry still.
  EXPECT_EQ(launchedPIDs().size(), 1u);
}

TEST_F(BlenderTest, LaunchAdoptAndRestartKeepTheScene) {
  // A file where Blender's Renders folder belongs: the check inside Blender marks Documents blocked.
  std::filesystem::create_directories(dir_ + "/home/Documents/Kavrino");
  std::ofstream(dir_ + "/home/Documents/Kavrino/Renders") << "in the way";
  std::vector<std::thread> callers;
  // Slots start out as errors, so a caller that stored nothing shows up as a failure. Each thread
  // writes its own slot, and the vector isn't resized meanwhile, so no lock is needed.
  std::vector<base::Result<BlenderClient>> clients(3, base::fail("not run"));
  for (int i = 0; i < 3; ++i) callers.emplace_back([&, i] { clients[i] = ensureBlender(kKey); });
  for (auto& t : callers) t.join();
  for (auto& c : clients) ASSERT_TRUE(c) << c.error().text();
  // Three callers at once share one launch: one of them starts Blender and the others have to end
  // up with the same process.
  EXPECT_EQ(launchedPIDs().size(), 1u);
  std::string token = readText(blenderTokenPath());
  // The token is 64 hex digits, 32 bytes, and its file is readable and writable by the owner
  // alone.
  EXPECT_TRUE(base::isHex(token) && token.size() == 64) << token;
  EXPECT_EQ(std::filesystem::status(blenderTokenPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  int64_t pid = launchedPIDs()[0];
  EXPECT_TRUE(blenderProcessRunning(pid));
  EXPECT_TRUE(base::startsWith(readText(blenderDocumentsBlockedPath()), "FileExistsError: "))
      << readText(blenderDocumentsBlockedPath());
  EXPECT_EQ(kavrinoFolder("Blender", "files"), blenderDataDir() + "/files");
  // The obstacle goes only after the blocked state was checked. The restart further down then
  // finds the folder usable, which is what clears the marker.
  std::filesystem::remove(dir_ + "/home/Documents/Kavrino/Renders");

  // Nothing secret on Blender's command line or in its environment; the token only in its environment.
  auto env = platform::processEnvironment(static_cast<int>(pid));
  ASSERT_TRUE(env);
  for (const auto& e : *env) {
    std::string name = e.substr(0, e.find('='));
    if (name == "KAVRINO_BLENDER_TOKEN") continue;
    // Names that look secret are accepted in three forms: the token handled above, others that
    // start with KAVRINO_BLENDER_, and PYTHONDONTWRITEBYTECODE. The key's text is searched for
    // separately, since it could hide in a value with a harmless name.
    EXPECT_FALSE(blenderEnvIsSecret(name) && !base::startsWith(name, "KAVRINO_BLENDER_") && name != "PYTHONDONTWRITEBYTECODE")
        << e;
    EXPECT_EQ(e.find(kKey), std::string::npos) << e;
  }
  auto args = platform::processCommandLine(static_cast<int>(pid));
  ASSERT_TRUE(args);
  // A command line can be read by other users' processes on many systems, so the token may not
  // appear in any argument.
  for (const auto& a : *args) EXPECT_EQ(a.find(token), std::string::npos);

  // An untitled scene with a mesh survives a restart through scene-handoff.blend, whose
  // path (in a data folder with a quote, a backslash and a blank) reaches Python intact.
  run(*clients[0], "bpy.ops.mesh.primitive_cube_add()\nbpy.context.object.name = 'Keeper'");
  // The result can hold both a client and a problem, for a Blender that restarted with something
  // to report. A clean restart needs the first without the second, so both are checked.
  auto restart = restartBlenderKeepingScene(*clients[0], kKey);
  ASSERT_TRUE(restart.client) << (restart.problem ? restart.problem->text() : "");
  EXPECT_FALSE(restart.problem) << restart.problem->text();
  EXPECT_TRUE(std::filesystem::exists(blenderDataDir() + "/scene-handoff.blend"));
  EXPECT_NE(run(*restart.client, "print(sorted(o.name for o in bpy.data.objects))").find("'Keeper'"), std::string::npos);
  // Two conditions are joined because the number alone proves little: the system may give an old
  // process id to a new process. What may not happen is that it runs and the state file still
  // names it.
  EXPECT_FALSE(blenderProcessRunning(pid) && readBlenderState().state.pid == pid);
  // The fresh Blender's clean check lifts the marker.
  EXPECT_FALSE(std::filesystem::exists(blenderDocumentsBlockedPath()));
  EXPECT_EQ(kavrinoFolder("Blender", "files"), dir_ + "/home/Documents/Kavrino/Blender");

  // Camera and light only: nothing is saved.
  run(*restart.client, "bpy.ops.wm.read_homefile(use_empty=True)\nbpy.ops.object.camera_add()\nbpy.ops.object.light_add()");
  auto saved = saveBlenderSceneForRestart(*restart.client);
  ASSERT_TRUE(saved) << saved.error().text();
  // An empty path is a success that means there was nothing worth saving, so callers have to tell
  // it apart from an error.
  EXPECT_EQ(*saved, "");
}

TEST_F(BlenderTest, FailedAdapterUpdateFallsBackAndIsNotRetriedWithinTheHour) {
  auto p = proxy();
  // The second argument is the least adapter version the call needs. Empty means any will do, so a
  // failed update may end in a notice instead of an error.
  auto first = ensureCurrentBlender(*p, "");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->health.adapter, "1.0.0");
  // Adds an exit right after the adapter's import of bpy, so its version line still reads as new
  // while the script dies before it can serve.
  auto brokenAdapter = [](const std::string& version) {
    return base::replaceAll(adapterSource(version), "\nimport bpy\n", "\nimport bpy\nsys.exit(3)\n");
  };
  const std::string fallbackText =
      "Blender could not start with the updated Kavrino adapter, so it was restarted with the previous one";

  // A newly published adapter that dies at start: the previous one runs again and the call
  // goes on with a notice.
  service_.serve(brokenAdapter("1.1.0"));
  // The version published before would otherwise be answered from memory for 10 minutes and the
  // new adapter go unnoticed.
  resetPublishedAdapterVersionForTesting();
  auto updated = ensureCurrentBlender(*p, "");
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->health.adapter, "1.0.0");
  EXPECT_EQ(p->withBlenderNotice(mcp::toolTextResponse("1", "x", false)).Result,
            base::dumpJson(base::Json{{"content", base::Json::array({{{"type", "text"}, {"text", "x"}},
                                                                     {{"type", "text"},
                                                                      {"text", "Note: Kavrino could not update its Blender adapter to 1.1.0 (" +
                                                                                   fallbackText +
                                                                                   "); this call used the running adapter 1.0.0."}}})}}));

  // Code that needs the product module cannot run on the old adapter.
  service_.serve(brokenAdapter("1.6.0"));
  resetPublishedAdapterVersionForTesting();
  // The same failure now ends in an error: this call needs 1.6.0, and the Blender brought back
  // runs 1.0.0.
  auto refused = ensureCurrentBlender(*p, "1.6.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Blender's Kavrino adapter is 1.0.0 but 1.6.0 is needed, and updating it failed: " +
                                        fallbackText + ". Close Blender, restart Kavrino and try again");

  // Within the hour nothing restarts Blender for that version again.
  const int64_t pidBefore = readBlenderState().state.pid;
  auto passed = ensureCurrentBlender(*p, "");
  ASSERT_TRUE(passed) << passed.error().text();
  auto again = ensureCurrentBlender(*p, "1.6.0");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("and updating it failed a moment ago"), std::string::npos);
  EXPECT_EQ(readBlenderState().state.pid, pidBefore);
  EXPECT_EQ(p->withBlenderNotice(mcp::toolTextResponse("2", "x", false)).Result, R"({"content":[{"type":"text","text":"x"}]})");
}

TEST_F(BlenderTest, StuckBlenderIsReplacedAndTheCheckpointComesBack) {
  auto p = proxy();
  auto first = connectUsableBlender(*p, kKey);
  ASSERT_TRUE(first) << first.error().text();
  int64_t stuckPID = readBlenderState().state.pid;
  // A checkpoint of an earlier turn with a mesh in it, newer than the running Blender.
  std::string checkpoints = blenderCheckpointRoot() + "/s1";
  std::filesystem::create_directories(checkpoints);
  // Saving as a copy writes the file but leaves the open scene untitled, so the path reported
  // later can't come from Blender itself.
  run(*first, fmt::format("bpy.ops.mesh.primitive_cube_add()\nbpy.context.object.name = 'Saved'\n"
                          "bpy.ops.wm.save_as_mainfile(filepath={}, copy=True)",
                          pythonQuote(checkpoints + "/turn-3.blend")));
  // The side file records where the scene had been saved before; the notice quotes that path. The
  // turn-4 file next to it has a higher number but the wrong ending, so a loose name match would
  // pick it and fail to open it.
  std::ofstream(checkpoints + "/turn-3.json") << R"({"filepath":"/projects/castle.blend"})";
  std::ofstream(checkpoints + "/turn-4.blend.bak") << "not a checkpoint";

  // The sleep lasts 30 seconds and the call may take 0.5. The answer arrives as a time-out while
  // Blender's main thread is still asleep, which is the state the recovery has to detect.
  auto stuck = runBlenderCode(*first, "import time\ntime.sleep(30)", 0.5, 5s);
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(isBlenderTimeout(nullptr, stuck->error));
  // The call's time-out counts from when the request arrived, the run from when Blender's
  // main thread took it up; on a loaded machine the second can lag, so the run reads as
  // stuck a moment after the time-out answer, not always at once.
  auto health = blenderHealth(*first);
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       health && health->busy && !health->busy->stuck && std::chrono::steady_clock::now() < deadline;
       health = blenderHealth(*first)) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(health && health->busy);
  EXPECT_TRUE(health->busy->stuck);

  // The same call that connected at the start now finds a stuck Blender: it has to end that
  // process, start another and reopen the turn-3 scene before it returns.
  auto replaced = connectUsableBlender(*p, kKey);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_NE(readBlenderState().state.pid, stuckPID);
  EXPECT_TRUE(waitBlenderProcessExit(stuckPID, 10s));
  EXPECT_NE(run(*replaced, "print([o.name for o in bpy.data.objects])").find("'Saved'"), std::string::npos);
  auto notice = p->withBlenderNotice(mcp::toolTextResponse("1", "x", false)).Result;
  // The label is the first line of the stuck code. Its quotes appear escaped because the search
  // runs over the raw JSON of the answer.
  EXPECT_NE(notice.find("Note: Blender was stuck on an earlier call (\\\"import time\\\", running for "), std::string::npos)
      << notice;
  EXPECT_NE(notice.find("so Kavrino restarted Blender. Python variables from earlier calls are gone. The scene is back as it "
                        "was at "),
            std::string::npos);
  EXPECT_NE(notice.find("It had been saved as /projects/castle.blend; save it there again"), std::string::npos);
}

TEST_F(BlenderTest, HungBlenderWithinItsAllowedCallIsLeftAlone) {
  // A listener that never answers stands in for a hung adapter; the process is live.
  int port = 0;
  // The kernel picks the port and the descriptor stays open in this process, so connections are
  // accepted by the system but get no reply.
  int fd = base::net::testing_support::listenLoopback(&port);
  base::makeDirs(blenderDataDir(), 0700);
  const int64_t pid = ::getpid();
  std::ofstream(blenderStatePath()) << fmt::format(R"({{"port":{},"pid":{}}})", port, pid);
  std::ofstream(blenderTokenPath()) << std::string(64, 'a');
  // Recorded as launched (this test process holds the listener), and forgotten before the
  // tear-down ends every recorded Blender.
  std::ofstream(blenderLaunchRecordPath())
      << fmt::format(R"([{{"pid":{},"start":{}}}])", pid, *platform::processStartTime(static_cast<int>(pid)));
  // Both steps matter before TearDown: the hook is shared by the whole process, and a record still
  // naming this process would make TearDown kill the test itself.
  struct Restore {
    // Copies the hook's current value when the object is built, so it has to be created before the
    // replacement below.
    std::function<bool(int64_t)> running = blenderProcessRunning;
    ~Restore() {
      blenderProcessRunning = running;
      ::unlink(blenderLaunchRecordPath().c_str());
    }
  } restore;
  blenderProcessRunning = [](int64_t) { return true; };
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The call may run for another 600 seconds, so the silence is explained and the answer is an
  // error that asks to wait. Further down, one second past the limit, the same file no longer
  // protects the process and its id is returned.
  std::ofstream(blenderStatePath() + ".busy") << fmt::format(R"({{"pid":{},"label":"bake","until":{}}})", pid, now + 600);
  auto busy = unresponsiveBlenderPID();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::startsWith(busy.error().text(), "Blender is busy with another call (\"bake\", allowed to run until "))
      << busy.error().text();
  EXPECT_TRUE(base::endsWith(busy.error().text(), ") and can't answer until it finishes; try again after that"));
  // Past its time, or another process's busy file: the Blender counts as hung.
  std::ofstream(blenderStatePath() + ".busy") << fmt::format(R"({{"pid":{},"label":"bake","until":{}}})", pid, now - 1);
  auto hung = unresponsiveBlenderPID();
  ASSERT_TRUE(hung) << hung.error().text();
  EXPECT_EQ(*hung, pid);
  // The recorded Blender no longer holds the state's port; another process listens there.
  // Nothing is sent to it: the state is dropped, with its busy file.
  ::close(fd);
  int other = base::net::testing_support::listenLoopback(&port);
  // The child inherits the listening socket and does nothing else; once the parent closes its
  // copy, the child alone holds the port. It loops so that it can't fall through into the test
  // code, and it is killed before the next ASSERT could leave it behind.
  pid_t holder = ::fork();
  if (holder == 0) {
    for (;;) ::pause();
  }
  ::close(other);
  std::ofstream(blenderStatePath()) << fmt::format(R"({{"port":{},"pid":{}}})", port, pid);
  auto impostor = unresponsiveBlenderPID();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // A result of 0 is a success and means that there is no Blender to replace, unlike the error for
  // a busy one.
  ASSERT_TRUE(impostor);
  EXPECT_EQ(*impostor, 0);
  EXPECT_FALSE(std::filesystem::exists(blenderStatePath()));
  EXPECT_FALSE(std::filesystem::exists(blenderStatePath() + ".busy"));
}

// A stand-in for a launched Blender: listens on a kernel port (printed) with SO_REUSEADDR as
// the adapter's server does, and acts on each input line, answering "done": "close" closes
// the listener, "shutdown" shuts it down while keeping it open, "listen" listens again.
struct ListenerProcess {
  base::ProcessPtr process;
  base::UniqueFd in;
  std::unique_ptr<base::LineReader> out;
  // Stays 0 when Python could not be started or printed no port. A constructor can't use ASSERT,
  // so the tests check for a port above 0 first.
  int port = 0;

  ListenerProcess() {
    auto p = base::Process::spawn(
        {.path = "/usr/bin/python3",
         .args = {"-c",
                  "import socket, sys\n"
                  "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', 0)); s.listen(); print(s.getsockname()[1], flush=True)\n"
                  "act = {'close': s.close, 'shutdown': lambda: s.shutdown(socket.SHUT_RD), 'listen': s.listen}\n"
                  "for line in sys.stdin:\n"
                  "    act[line.strip()](); print('done', flush=True)\n"},
         .stderrMode = base::Stdio::Null});
    if (!p) return;
    process = *p;
    in = process->takeStdin();
    // The reader is kept for the life of the object, because the port and the later "done" lines
    // arrive on the same stream and it may have read ahead.
    out = std::make_unique<base::LineReader>(process->takeStdout());
    std::string line;
    if (out->next(line).value_or(false)) port = std::atoi(line.c_str());
  }
  ~ListenerProcess() {
    if (!process) return;
    (void)process->signal(SIGKILL);
    (void)process->wait();
  }
  // Recorded as launched by this system, named by the state file with the token beside it.
  void adoptAsBlender() const {
    // The start time is stored with the process id, since an id alone can be given to another
    // process later. The port in the state file is the one this process listens on, so record,
    // state and socket agree.
    auto start = platform::processStartTime(process->pid());
    ASSERT_TRUE(start);
    base::makeDirs(blenderDataDir(), 0700);
    std::ofstream(blenderLaunchRecordPath()) << fmt::format(R"([{{"pid":{},"start":{}}}])", process->pid(), *start);
    std::ofstream(blenderStatePath()) << fmt::format(R"({{"port":{},"pid":{}}})", port, process->pid());
    std::ofstream(blenderTokenPath()) << std::string(64, 'a');
  }
  // Returns once the process has answered, so the socket has changed by the time the test goes on.
  // False covers a failed write, an ended process and an unexpected answer.
  bool tell(std::string_view command) {
    std::string line;
    return base::writeAllFd(in.get(), fmt::format("{}\n", command)).second == std::nullopt &&
           out->next(line).value_or(false) && line == "done";
  }
};

// A socket of this process listening on the loopback port, taken with SO_REUSEADDR.
base::UniqueFd takeLoopbackPort(int port) {
  // The port stays taken for as long as the caller keeps the returned descriptor; dropping it
  // frees the port again.
  base::UniqueFd taker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(taker.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(taker.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(taker.get(), 1) != 0) {
    // Recorded as a failure without leaving, as the function returns a value. The caller then goes
    // on with a socket that does not listen.
    ADD_FAILURE() << "could not take port " << port << ": " << std::strerror(errno);
  }
  return taker;
}

TEST_F(BlenderTest, TheProofThatTheStateNamesOurListeningBlenderIsRecheckedEveryCall) {
  ListenerProcess blender;
  ASSERT_GT(blender.port, 0);
  blender.adoptAsBlender();
  for (int call = 0; call < 2; ++call) {  // the second call rests on the remembered proof
    auto live = liveBlenderState();
    ASSERT_TRUE(live) << call;
    EXPECT_EQ(live->read.state.pid, blender.process->pid());
  }
  // The same process lets its port go and another one takes it: nothing is sent there.
  ASSERT_TRUE(blender.tell("close"));
  // Kept in a variable until the test ends, so that something still listens on the port while the
  // state is checked. A port with no listener would be a different case.
  auto taker = takeLoopbackPort(blender.port);
  EXPECT_FALSE(liveBlenderState());
  EXPECT_FALSE(std::filesystem::exists(blenderStatePath()));

  // A Blender killed between calls is gone from the next one.
  ListenerProcess next;
  ASSERT_GT(next.port, 0);
  next.adoptAsBlender();
  ASSERT_TRUE(liveBlenderState());
  (void)next.process->signal(SIGKILL);
  (void)next.process->wait();
  // The process was killed and waited for above, so its id is gone by now. Proof remembered from
  // the call before must not outlive it.
  EXPECT_FALSE(liveBlenderState());
  EXPECT_FALSE(std::filesystem::exists(blenderStatePath()));
}

// A listener shut down while its descriptor stays open is still held under the same inode,
// but it no longer listens and its port is free: taken by another socket, or left while the
// same socket listens again on a fresh port, the remembered proof no longer holds.
TEST_F(BlenderTest, AListenerShutDownWhileStillHeldLosesTheProof) {
  // Each round starts a new process and writes new files, because the state file is dropped at the
  // end of the round before.
  for (bool listensElsewhere : {false, true}) {
    SCOPED_TRACE(listensElsewhere ? "listens again elsewhere" : "port taken by another socket");
    ListenerProcess blender;
    ASSERT_GT(blender.port, 0);
    blender.adoptAsBlender();
    for (int call = 0; call < 2; ++call) ASSERT_TRUE(liveBlenderState()) << call;  // the proof is remembered
    ASSERT_TRUE(blender.tell("shutdown"));
    // Stays empty in the round where the process listens again by itself; in the other round it
    // holds the port until the checks are done.
    base::UniqueFd taker;
    if (listensElsewhere) {
      ASSERT_TRUE(blender.tell("listen"));
    } else {
      taker = takeLoopbackPort(blender.port);
    }
    EXPECT_FALSE(liveBlenderState());
    EXPECT_FALSE(std::filesystem::exists(blenderStatePath()));
  }
}

TEST_F(BlenderTest, OnlyRecordedBlendersAreSignalled) {
  // A process this system did not launch, named in the state file, is never signalled.
  auto sleeper = base::Process::spawn({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(sleeper);
  int64_t pid = (*sleeper)->pid();
  auto killed = killBlenderProcess(pid);
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().text().find("not started by Kavrino"), std::string::npos);
  EXPECT_TRUE((*sleeper)->running());
  auto p = proxy();
  base::makeDirs(blenderDataDir(), 0700);
  // The state file now claims that the sleeper is Blender, and the hook below agrees. The launch
  // record is the one thing left that says otherwise.
  std::ofstream(blenderStatePath()) << fmt::format(R"({{"port":1,"pid":{}}})", pid);
  std::ofstream(blenderTokenPath()) << std::string(64, 'a');
  auto saved = blenderProcessRunning;
  blenderProcessRunning = [](int64_t) { return true; };  // pretend it runs as Blender
  // The recovery still succeeds: it leaves the sleeper alone and starts a Blender of its own. This
  // chat has no checkpoint, so the notice has to say that no saved scene came back.
  auto replaced = replaceStuckBlender(*p, kKey, BlenderTrouble{std::nullopt, pid, "Blender had stopped responding"});
  blenderProcessRunning = saved;
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_TRUE((*sleeper)->running());
  (void)(*sleeper)->signal(SIGKILL);
  auto notice = p->withBlenderNotice(mcp::toolTextResponse("1", "x", false)).Result;
  EXPECT_NE(notice.find("There was no saved copy of the scene from before it got stuck"), std::string::npos);
}

TEST_F(BlenderTest, TurnCheckpointsAreSavedOnceAndARewindReopensTheRightOne) {
  const std::string session = "chat/1 x";
  auto p = std::make_unique<mcp::MCPProxy>(kKey, dir_, session, 0, "", dir_ + "/mcp.log", "", "", "");
  // Characters that don't suit a folder name become underscores, so "chat/1 x" turns into
  // "chat_1_x" and the slash can't create a folder level.
  const std::string folder = blenderCheckpointRoot() + "/chat_1_x";
  EXPECT_EQ(blenderCheckpointDir(session), folder);
  std::map<int, std::string> added = {{3, "Three"}, {5, "Five"}, {9, "Nine"}};
  BlenderClient client;
  // The turn is noted first, and the first use of Blender in it saves the scene before the new
  // cube. So turn 3 lacks all three cubes, turn 5 holds "Three", and turn 9 holds "Three" and
  // "Five". The map runs in ascending order, which this depends on.
  for (auto [turn, name] : added) {
    noteBlenderTurn(session, turn);
    auto ready = ensureCurrentBlender(*p, "");
    ASSERT_TRUE(ready) << ready.error().text();
    client = ready->client;
    ASSERT_TRUE(std::filesystem::exists(fmt::format("{}/turn-{}.blend", folder, turn)));
    run(client, fmt::format("bpy.ops.mesh.primitive_cube_add()\nbpy.context.object.name = {}", pythonQuote(name)));
  }
  // A second call in the turn saves nothing: turn 9's checkpoint still lacks "Nine".
  auto before = std::filesystem::last_write_time(folder + "/turn-9.blend");
  ASSERT_TRUE(ensureCurrentBlender(*p, ""));
  EXPECT_EQ(std::filesystem::last_write_time(folder + "/turn-9.blend"), before);
  EXPECT_EQ(blenderCheckpointIndexes(session), (std::vector<int64_t>{3, 5, 9}));
  EXPECT_EQ(readText(folder + "/current-turn"), "9");

  // Rewinding past the last checkpoint is a success that changes nothing, so all three remain.
  ASSERT_TRUE(restoreBlenderCheckpoint(session, 10));  // nothing at or after 10
  EXPECT_EQ(blenderCheckpointIndexes(session), (std::vector<int64_t>{3, 5, 9}));
  // Turn 4 has no checkpoint, so the earliest one at or after it is opened: turn 5, with "Three"
  // but without "Five". Checkpoints 5 and 9 then belong to undone turns and go, and turn 3 stays.
  auto restored = restoreBlenderCheckpoint(session, 4);
  ASSERT_TRUE(restored) << restored.error().text();
  std::string names = run(client, "print(sorted(o.name for o in bpy.data.objects))");
  EXPECT_NE(names.find("'Three'"), std::string::npos) << names;
  EXPECT_EQ(names.find("'Five'"), std::string::npos) << names;
  EXPECT_EQ(blenderCheckpointIndexes(session), (std::vector<int64_t>{3}));
  // The side file goes with its checkpoint, or a later turn 5 could pick up the path of an undone
  // scene.
  EXPECT_FALSE(std::filesystem::exists(folder + "/turn-5.json"));

  // A side file naming something that is not a .blend: reopened, never saved over it.
  const std::string notBlend = dir_ + "/scene.txt";
  std::ofstream(folder + "/turn-3.json") << base::Json{{"filepath", notBlend}}.dump();
  // Rewinding to 0 opens turn 3, the one checkpoint left, and then removes it. The scene ends up
  // under restored.blend, since the side file's path was not accepted.
  ASSERT_TRUE(restoreBlenderCheckpoint(session, 0));
  EXPECT_FALSE(std::filesystem::exists(notBlend));
  EXPECT_NE(run(client, "print(bpy.data.filepath)").find("restored.blend"), std::string::npos);
  EXPECT_TRUE(blenderCheckpointIndexes(session).empty());
}

TEST_F(BlenderTest, RewindWithoutBlenderDeletesTheUndoneCheckpointsAndPruneKeepsTwenty) {
  const std::string folder = blenderCheckpointRoot() + "/s1";
  std::filesystem::create_directories(folder);
  // With 22 turns the two lowest go, which leaves 3 to 22, twenty in all. The .bak file has a
  // number too, but must not be counted.
  for (int turn = 1; turn <= 22; ++turn) std::ofstream(fmt::format("{}/turn-{}.blend", folder, turn)) << "x";
  std::ofstream(folder + "/turn-07.blend.bak") << "not a checkpoint";
  pruneBlenderCheckpoints("s1");
  auto kept = blenderCheckpointIndexes("s1");
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), 3);

  // Turns 20, 21 and 22 are undone and their files deleted although no Blender is running to
  // reopen a scene; 19 is the last one left.
  ASSERT_TRUE(restoreBlenderCheckpoint("s1", 20));
  EXPECT_EQ(blenderCheckpointIndexes("s1").back(), 19);

  // A chat folder untouched for a week goes, a link in it is removed as a link.
  std::filesystem::create_directories(dir_ + "/keep");
  std::ofstream(dir_ + "/keep/file") << "mine";
  std::filesystem::create_directories(blenderCheckpointRoot() + "/old");
  std::filesystem::create_directory_symlink(dir_ + "/keep", blenderCheckpointRoot() + "/old/link");
  auto weekAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  // Set after the link was made, because adding an entry to a folder refreshes its time. Eight
  // days puts it clearly past the week.
  std::filesystem::last_write_time(blenderCheckpointRoot() + "/old", weekAgo);
  pruneBlenderCheckpoints("s1");
  EXPECT_FALSE(std::filesystem::exists(blenderCheckpointRoot() + "/old"));
  EXPECT_EQ(readText(dir_ + "/keep/file"), "mine");
  EXPECT_TRUE(std::filesystem::exists(folder));
}

TEST_F(BlenderTest, ADeletedChatTakesItsCheckpointFolderAndTheStartSweepOnlyIdleOnes) {
  // Any prompt makes the folder: the turn record alone, no Blender involved.
  noteBlenderTurn("chat/1 x", 3);
  const std::string deleted = blenderCheckpointRoot() + "/chat_1_x";
  // Noting a turn creates the folder and writes the turn number, before Blender is ever used. So a
  // chat that never touched Blender leaves a folder to clean up as well.
  ASSERT_EQ(readText(deleted + "/current-turn"), "3");
  std::ofstream(deleted + "/turn-3.blend") << "x";
  std::filesystem::create_directories(dir_ + "/keep");
  std::ofstream(dir_ + "/keep/file") << "mine";
  std::filesystem::create_directory_symlink(dir_ + "/keep", deleted + "/link");
  noteBlenderTurn("other", 1);

  // A blank session has no folder name of its own, and removing what is left of the path would
  // delete the checkpoints of all chats.
  for (const char* blank : {"", "  "}) removeBlenderChatCheckpoints(blank);  // never the root
  EXPECT_TRUE(std::filesystem::exists(deleted));
  removeBlenderChatCheckpoints("chat/1 x");
  EXPECT_FALSE(std::filesystem::exists(deleted));
  EXPECT_EQ(readText(dir_ + "/keep/file"), "mine");
  EXPECT_TRUE(std::filesystem::exists(blenderCheckpointRoot() + "/other/current-turn"));
  removeBlenderChatCheckpoints("never-prompted");  // nothing there: nothing to do

  // A week-old folder goes at the start sweep; a live chat's prompt keeps its own fresh
  // even when the folder was old before it.
  std::filesystem::create_directories(blenderCheckpointRoot() + "/idle");
  auto weekAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  std::filesystem::last_write_time(blenderCheckpointRoot() + "/idle", weekAgo);
  std::filesystem::last_write_time(blenderCheckpointRoot() + "/other", weekAgo);
  // The prompt comes after the folder was made old, so it has to refresh the folder's time. The
  // sweep then counts one removal, the idle folder.
  noteBlenderTurn("other", 2);
  EXPECT_EQ(sweepStaleBlenderCheckpoints(), 1);
  EXPECT_FALSE(std::filesystem::exists(blenderCheckpointRoot() + "/idle"));
  EXPECT_EQ(readText(blenderCheckpointRoot() + "/other/current-turn"), "2");
}

// The first text item of a tool's answer, with its error flag if wanted. An answer that is not
// JSON or has no text gives an empty string and false, so a check on the text fails without an
// exception.
std::string toolText(const mcpwire::Response& resp, bool* isError = nullptr) {
  auto doc = base::parseJson(resp.Result).value_or(base::Json::object());
  if (isError) *isError = doc.value("isError", false);
  for (const auto& item : doc["content"])
    if (item["type"] == "text") return item["text"].get<std::string>();
  return "";
}

TEST_F(BlenderTest, RenderToolRendersRecordsAndAppliesTheUserStyle) {
  testing_support::RouteRecorder routes;
  // The port of the app's own routes, read from the environment. Pointing it at the recorder lets
  // the test see which galleries and previews were sent.
  base::env::set("PORT", std::to_string(routes.port()));
  service_.serve(adapterSource("1.5.12"));
  auto p = proxy();
  auto ready = ensureCurrentBlender(*p, "1.5.5");
  ASSERT_TRUE(ready) << ready.error().text();
  run(ready->client, "bpy.ops.wm.read_homefile(use_empty=True)\nbpy.ops.mesh.primitive_cube_add()\n"
                     "bpy.context.object.name = 'Tree'");
  agentenv::desktopLocalSettings settings;
  settings.renderStyle = base::Json::parse(R"({"style":"clean","lighting":"studio","outline":true,"gloss":false})");
  ASSERT_TRUE(agentenv::writeDesktopLocalSettings(settings));

  // The arguments are wrong on purpose: the folder is a number, out_dir points outside the renders
  // folder, and the time limit is too short. The expected path below shows that the images still
  // go to the default folder "Renders".
  mcp::ToolCall call{"7", "mcp__kavrino__kavrino_blender_render",
                     base::Json::parse(R"({"items":["Tree"],"size":32,"folder":12,"out_dir":"/etc","timeout":1})")};
  // Starts as true, so the check also fails if the flag is not written.
  bool isError = true;
  std::string text = toolText(handleBlenderRender(*p, call), &isError);
  base::env::unset("PORT");
  ASSERT_FALSE(isError) << text;
  const std::string folder = rendersFolder() + "/Renders";
  EXPECT_TRUE(base::startsWith(text, "Rendered 1 image(s), 32x32 with BLENDER_WORKBENCH, into " + folder +
                                         " (folder \"Renders\"). The user sees them in the chat.\n1. Tree -> Tree.png"))
      << text;
  EXPECT_NE(text.find("Style from the user's Kavrino settings: clean style, studio lighting, outline on, gloss off."),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::file_size(folder + "/Tree.png") > 0);
  EXPECT_EQ(std::filesystem::status(folder + "/renders.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  auto manifest = readRenderManifest(folder);
  ASSERT_TRUE(manifest.images && manifest.images->size() == 1);
  EXPECT_EQ((*manifest.images)[0].file, "Tree.png");
  auto galleries = routes.to("/render-gallery");
  // One gallery per batch, not per image, with the full path of the file.
  ASSERT_EQ(galleries.size(), 1u);
  EXPECT_EQ(galleries[0]["images"][0]["path"], folder + "/Tree.png");

  // The batch goes to Studio: Blender loads it, Studio fetches it with the fetch token.
  installBlenderTools();
  base::env::set("PORT", std::to_string(routes.port()));
  auto upload = mcp::toolStepsFor("kavrino_blender_upload_images");
  mcp::ToolCall up{"8", "kavrino_blender_upload_images", base::Json::object()};
  // The step before the call returns an empty text to let it through, and fills in the arguments
  // Studio needs: the manifest, the address to fetch from and a token.
  ASSERT_EQ(upload.pre(*p, up), "");
  auto manifestArg = base::Json::parse(up.arguments["manifest"].get<std::string>());
  ASSERT_EQ(manifestArg["images"].size(), 1u);
  EXPECT_EQ(manifestArg["images"][0]["width"], 32);
  const std::string hash = manifestArg["images"][0]["hash"].get<std::string>();
  // Acts as Studio: asks for an image by its content hash with a token in the query. A failed
  // connection comes back as an empty response, so the status checks fail instead of reading an
  // error.
  auto studioFetch = [&](const std::string& token) {
    base::net::ClientRequest req;
    req.url = up.arguments["source_url"].get<std::string>() + "/fetch/" + hash + "?token=" + token;
    req.timeout = 10s;
    auto resp = base::net::fetch(req);
    return resp ? *resp : base::net::ClientResponse{};
  };
  auto fetched = studioFetch(up.arguments["fetch_token"].get<std::string>());
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, readText(folder + "/Tree.png"));
  EXPECT_EQ(studioFetch("wrong").status, 404);
  // Studio's reply ties the hash to an asset id. The step after the call uses it to name the asset
  // in the answer and to store the id in the folder's manifest.
  auto reply = mcp::toolTextResponse("8", base::dumpJson(base::Json{{"uploaded", {{{"name", "Tree"}, {"hash", hash}, {"assetId", "555"}}}}}), false);
  upload.afterGuidance(*p, up, reply);
  base::env::unset("PORT");
  EXPECT_NE(mcp::firstToolResultText(&reply).find("Tree: rbxassetid://555"), std::string::npos)
      << mcp::firstToolResultText(&reply);
  EXPECT_EQ((*readRenderManifest(folder).images)[0].assetId, "555");
  EXPECT_EQ(studioFetch(up.arguments["fetch_token"].get<std::string>()).status, 404);  // released
}

TEST_F(BlenderTest, CrashDuringAScreenshotSwitchesScreenshotsOff) {
  // Crash memory is kept for the whole process, so it is cleared before this test and again at its
  // end. Left in place, it would switch screenshots off for later tests.
  resetBlenderCrashForTesting();
  auto p = proxy();
  auto ready = ensureCurrentBlender(*p, "");
  ASSERT_TRUE(ready) << ready.error().text();
  const int64_t pid = ready->health.pid;
  // Tells the fake adapter to sit on the screenshot call, which leaves time to kill Blender in the
  // middle of it.
  run(ready->client, "import kavrino\nkavrino.HOLD_SCREENSHOT = 60");
  mcpwire::Response shot;
  // The screenshot blocks until Blender answers or dies, so it runs in a thread. Its answer is
  // read only after the join, which makes the shared variable free of races.
  std::thread caller([&] {
    mcp::ToolCall call{"1", "kavrino_blender_screenshot", base::Json::object()};
    shot = handleBlenderScreenshot(*p, call);
  });
  // Kill Blender once it holds the screenshot call.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto h = blenderHealth(ready->client);
    // Waits for the label of the call, since a kill before Blender has taken it up would not count
    // as a crash during a screenshot.
    if (h && h->busy && h->busy->label == "screenshot") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  caller.join();
  bool isError = false;
  EXPECT_TRUE(base::startsWith(toolText(shot, &isError), "Error: Blender crashed while rendering the check view"))
      << toolText(shot);
  EXPECT_TRUE(isError);

  // The second call has to be refused from memory, naming the time of the crash. The pattern
  // accepts any clock time in that place.
  mcp::ToolCall again{"2", "kavrino_blender_screenshot", base::Json::object()};
  std::string refusal = toolText(handleBlenderScreenshot(*p, again));
  static const re2::RE2 stamp("one crashed Blender on this computer at \\d\\d:\\d\\d:\\d\\d while rendering");
  EXPECT_TRUE(re2::RE2::PartialMatch(refusal, stamp)) << refusal;
  // A time-out never counts, even with Blender gone.
  base::Error timeout("Post: context deadline exceeded", "timeout");
  EXPECT_FALSE(blenderCrashedDuring(*p, "render", pid, &timeout));
  EXPECT_FALSE(blenderCrashedDuring(*p, "render", 0, &timeout));
  resetBlenderCrashForTesting();
}

TEST_F(BlenderTest, RunPythonRelaysAPreviewServedByThePreviewRoute) {
  testing_support::RouteRecorder routes;
  base::env::set("PORT", std::to_string(routes.port()));
  // Previews go below the temporary folder, so the test moves that into its own tree and closes it
  // to others.
  std::filesystem::create_directories(dir_ + "/tmp");
  std::filesystem::permissions(dir_ + "/tmp", std::filesystem::perms(0700));
  // Puts TMPDIR back however the test ends. The saved value is optional, so an unset variable is
  // unset again and not set to an empty text.
  struct RestoreTmp {
    std::optional<std::string> saved = base::env::lookup("TMPDIR");
    ~RestoreTmp() { saved ? base::env::set("TMPDIR", *saved) : base::env::unset("TMPDIR"); }
  } restoreTmp;
  base::env::set("TMPDIR", dir_ + "/tmp");
  auto p = proxy();
  auto runPython = [&](const std::string& code) {
    mcp::ToolCall call{"1", "kavrino_blender_run_python", base::Json{{"code", code}}};
    return toolText(handleBlenderRunPython(*p, call));
  };
  // Clears the default scene first; otherwise its objects would produce a preview at once and the
  // next check would mean nothing.
  runPython("bpy.ops.wm.read_homefile(use_empty=True)");
  EXPECT_TRUE(routes.to("/blender-preview").empty());  // nothing in the scene: no record
  runPython("bpy.ops.mesh.primitive_cube_add()");
  auto previews = routes.to("/blender-preview");
  base::env::unset("PORT");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0]["tool"], "run_python");
  EXPECT_EQ(previews[0]["objects"], 1);
  const std::string path = previews[0]["path"].get<std::string>();
  EXPECT_EQ(base::dirName(path), dir_ + "/tmp/kavrino-blender-previews");
  EXPECT_EQ(base::extName(path), ".glb");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));

  LoopbackServer route(handleBlenderPreviewFile);
  auto get = [&](const std::string& method, const std::string& p, const std::string& range = "") {
    base::net::ClientRequest req;
    req.method = method;
    req.url = "http://" + route.address() + "/blender-preview-file?path=" + base::net::queryEscape(p);
    if (!range.empty()) req.headers.set("Range", range);
    req.timeout = 10s;
    auto resp = base::net::fetch(req);
    EXPECT_TRUE(resp) << resp.error().text();
    return resp ? *resp : base::net::ClientResponse{};
  };
  // The range asks for four bytes, 0 to 3 inclusive, and gets the signature that begins a binary
  // glTF file. That shows both that ranges work and that a model was written.
  auto part = get("GET", path, "bytes=0-3");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "glTF");
  auto head = get("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Type"), "model/gltf-binary");
  EXPECT_TRUE(head.body.empty());

  const std::string previewDir = dir_ + "/tmp/kavrino-blender-previews";
  std::filesystem::create_directories(previewDir + "/sub");
  std::ofstream(previewDir + "/sub/a.glb") << "x";
  std::filesystem::create_symlink(path, previewDir + "/link.glb");
  ASSERT_EQ(::mkfifo((previewDir + "/fifo.glb").c_str(), 0600), 0);
  // The statuses tell three kinds apart: 400 for a path the route does not accept, 404 for an
  // accepted one with no file, and 500 for a name that is there but is a link or a pipe. The path
  // is cleaned before it is judged, so one that goes through "sub/.." is served, while the folder
  // name has to match in case.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"kavrino-blender-previews/a.glb", 400},
      {dir_ + "/a.glb", 400},
      {previewDir + "/sub/a.glb", 400},
      {dir_ + "/tmp/KAVRINO-BLENDER-PREVIEWS/" + base::baseName(path), 400},
      {previewDir + "/sub/../" + base::baseName(path), 200},
      {previewDir + "/missing.GLB", 404},
      {previewDir + "/link.glb", 500},
      {previewDir + "/fifo.glb", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(get("GET", c.path).status, c.status) << c.path;
  // A preview folder others can enter is not ours: nothing is served.
  std::filesystem::permissions(previewDir, std::filesystem::perms(0755));
  // The file is unchanged and was served a moment ago, so the folder's new permissions alone cause
  // the 404.
  EXPECT_EQ(get("GET", path).status, 404);
}

TEST_F(BlenderTest, StudioImportsBuildModelsAndRigsAndExportAnimations) {
  testing_support::RouteRecorder routes;
  base::env::set("PORT", std::to_string(routes.port()));
  std::filesystem::create_directories(dir_ + "/tmp");
  std::filesystem::permissions(dir_ + "/tmp", std::filesystem::perms(0700));
  struct RestoreTmp {
    std::optional<std::string> saved = base::env::lookup("TMPDIR");
    ~RestoreTmp() { saved ? base::env::set("TMPDIR", *saved) : base::env::unset("TMPDIR"); }
  } restoreTmp;
  base::env::set("TMPDIR", dir_ + "/tmp");
  testing_support::AddonReleaseHost host;
  // A single Python file is enough for an add-on. The host also publishes its size and digest, so
  // the download passes the checks made on it.
  host.serve(testing_support::buildZip({{"__init__.py", "bl_info = {'name': 'RBXMonkey'}"}}));
  service_.serve(adapterSource("1.5.12"));
  installBlenderTools();
  auto p = proxy();

  auto model = mcp::toolStepsFor("kavrino_blender_import_model");
  mcp::ToolCall call{"1", "kavrino_blender_import_model", {{"models", {"Workspace.Tree"}}, {"timeoutSeconds", 5}}};
  // This one step does all the preparation: it installs the add-on, gets a Blender running and
  // fills in the address and token Studio will send to. The checks that follow look at each of
  // these.
  ASSERT_EQ(model.pre(*p, call), "");
  EXPECT_TRUE(rbxMonkeyInstalled());
  // The caller's limit of 5 seconds is replaced by 240, and the field it came in is removed, so
  // two limits can't contradict each other.
  EXPECT_EQ(call.arguments["timeout"], 240);
  EXPECT_FALSE(call.arguments.contains("timeoutSeconds"));
  EXPECT_EQ(call.arguments["models"], base::Json({"Workspace.Tree"}));
  EXPECT_TRUE(base::startsWith(call.arguments["source_url"].get<std::string>(), "http://127.0.0.1:"));
  EXPECT_FALSE(call.arguments["fetch_token"].get<std::string>().empty());
  // Studio's answer as it would look after sending two models. The fake adapter has data for
  // "tree" alone, so "bad1" has to be listed as failed while the call as a whole succeeds.
  base::Json studio = {{"models", {{{"key", "tree"}, {"name", "Tree"}, {"path", "Workspace.Tree"}},
                                   {{"key", "bad1"}, {"name", "Broken"}, {"path", "Workspace.Broken"}}}},
                       {"total", 2}, {"offset", 0}, {"nextOffset", nullptr}};
  auto resp = mcp::toolTextResponse("1", base::dumpJson(studio), false);
  // The step after the call replaces Studio's JSON with a text for the user. Offset 0, a total of
  // 2 and two entries make "Models 1-2 of 2", and the 12 triangles are the six faces of a cube,
  // two each.
  model.post(*p, call, resp);
  EXPECT_EQ(mcp::firstToolResultText(&resp),
            "Models 1-2 of 2. Imported 1 of 2 model(s) into Blender, each in its own collection, facing Blender's front "
            "(-Y):\n- tree -> collection \"tree\" (1 meshes, 12 triangles)\nFailed:\n- bad1: Studio sent no data for "
            "bad1\nRender them with kavrino_blender_render (items are the collection names).");
  auto previews = routes.to("/blender-preview");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0]["tool"], "import_model");

  auto rig = mcp::toolStepsFor("kavrino_blender_import_rig");
  // The blanks around the name are trimmed for a rig, as the texts below show, while an armature
  // name further down is used as given.
  mcp::ToolCall rigCall{"2", "kavrino_blender_import_rig", {{"name", " Dummy "}}};
  ASSERT_EQ(rig.pre(*p, rigCall), "");
  EXPECT_EQ(rigCall.arguments["timeout"], 120);
  auto rigResp = mcp::toolTextResponse("2", R"({"name":"Dummy"})", false);
  rig.post(*p, rigCall, rigResp);
  EXPECT_EQ(mcp::firstToolResultText(&rigResp),
            "Rig \"Dummy\" is in Blender as armature \"Dummy_Armature\" with 0 part meshes.\nBones: Root, Head\nNo mesh "
            "for: Head (the bones still animate).");
  previews = routes.to("/blender-preview");
  // The recorder keeps earlier requests, so the rig's preview is the second entry.
  ASSERT_EQ(previews.size(), 2u);
  EXPECT_EQ(previews[1]["tool"], "rig");
  EXPECT_EQ(previews[1]["name"], "Dummy");

  auto animation = mcp::toolStepsFor("kavrino_blender_import_animation");
  mcp::ToolCall anim{"3", "kavrino_blender_import_animation", {{"armature", "Dummy_Armature"}}};
  ASSERT_EQ(animation.pre(*p, anim), "");
  EXPECT_EQ(anim.arguments["timeout"], 120);
  EXPECT_EQ(anim.arguments["animation"].get<std::string>().size(), 16u);
  // The token is the same as for the model import: it belongs to the running Blender and is not
  // made anew for each call.
  EXPECT_EQ(anim.arguments["fetch_token"], call.arguments["fetch_token"]);
  // The armature goes to Blender as given, blanks included.
  mcp::ToolCall padded{"4", "kavrino_blender_import_animation", {{"armature", " Dummy_Armature "}}};
  EXPECT_EQ(animation.pre(*p, padded), "Error: no armature named ' Dummy_Armature '");

  auto ready = ensureCurrentBlender(*p, "");
  ASSERT_TRUE(ready);
  // Makes the running adapter report an empty fetch token, as one without the animation tools
  // would. The step before the call has to refuse then, since Studio would have no way to hand
  // over its data.
  run(ready->client, "import kavrino\nkavrino.HEALTH_FETCH_TOKEN = ''");
  mcp::ToolCall old{"5", "kavrino_blender_import_rig", {{"name", "Dummy"}}};
  EXPECT_EQ(rig.pre(*p, old), "Error: Blender's Kavrino adapter is too old for animation tools; restart Kavrino and try again");
  base::env::unset("PORT");
}

}  // namespace blender_test
}  // namespace kavrino::blender
