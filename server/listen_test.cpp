/*
 * Exercises how the server claims its loopback ports and where it places the Studio MCP proxy.
 * Fake process operations say which pids listen on a port and what each one looks like, while a
 * local HTTP endpoint plays the stale copy's /health; a test sets up both before it calls the
 * recovery code, then compares results, error texts, ended pids and log lines. The recovery
 * fixture points the environment at a temporary user data folder and takes the expected hash from
 * it. The placement fixture builds on that one and swaps the process-wide Studio hooks for
 * recorders, which it must put back afterwards.
 */
#include "server/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "internal/procidentity/procidentity.h"
#include "platform/executable.h"
#include "server/fakes_test.h"
#include "server/helper_copy.h"

namespace kavrino::server {
namespace listen_test {

using namespace testing_support;
using namespace std::chrono_literals;

// Sets environment overlay values for the scope and puts the old ones back.
class ScopedEnv {
 public:
  // The old value is looked up before the new one is applied, since it is what the destructor puts
  // back. An absent value unsets the variable, and returning the object lets calls be chained.
  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, base::env::lookup(name));
    apply(name, value);
    return *this;
  }
  // Undoes the changes newest first, which matters when one name was set twice. The recovery port,
  // for example, is unset in SetUp and then given a number by a test: going backwards restores
  // "unset" first and the value from before the fixture last.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  // Keeps "unset" apart from "set to an empty string", so a variable that did not exist before the
  // scope does not exist after it.
  static void apply(const std::string& name, const std::optional<std::string>& v) {
    if (v) {
      base::env::set(name, *v);
    } else {
      base::env::unset(name);
    }
  }
  // One entry per call to set, in call order, with repeated names kept; the destructor relies on
  // that order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A user data folder of our own, and the executable of this test as "this install".
class RecoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Besides choosing the folder, this clears the variables that steer recovery and proxy
    // placement, so values from the shell that runs the tests cannot change the outcome.
    env_.set("KAVRINO_USERDATA", userData_ / "ud")
        .set("KAVRINO_HELPER_BACKGROUND_SERVER", std::nullopt)
        .set("KAVRINO_RECOVERY_PORT_FOR_TESTING", std::nullopt)
        .set("KAVRINO_STUDIO_MCP_ADDR", std::nullopt);
    // Must come after the folder is set above, because the hash is that of the current user data
    // folder. The tests compare error texts against it.
    ourHash_ = procidentity::CurrentUserDataHash();
    ASSERT_EQ(ourHash_.size(), 16u);
    own_ = *platform::currentExecutablePath();
  }

  // A stale copy of this install for our user data, started without an identity.
  FakeProcess legacyCopy(std::string exe = "") const {
    FakeProcess p;
    // A given path replaces the executable alone; the first argument stays our own path. A
    // "python3" process built this way is still refused, which shows that the verdict rests on the
    // executable and not on what the command line claims.
    p.exe = exe.empty() ? own_ : exe;
    p.args = {own_};
    // The same folder as in SetUp, so the hash worked out from this environment equals ourHash_
    // and the process passes as ours unless a test changes it.
    p.env = {"KAVRINO_USERDATA=" + userData_ / "ud", "HOME=/home/nobody"};
    return p;
  }
  base::Json identity(int pid, std::string hash = "") const {
    // An empty hash stands for ours. The port is fixed at 4321 although tests serve this record
    // from a port the kernel chose, and verification still succeeds there, so the reported port is
    // not what identifies the copy.
    return procidentity::toJson({"kavrino-ruroz", "desktop", pid, hash.empty() ? ourHash_ : hash, "4321"});
  }

  // Declared before env_, so it is destroyed after it: the environment stops naming the folder
  // before the folder object goes away.
  TempDir userData_;
  ScopedEnv env_;
  std::string ourHash_;
  std::string own_;
};

// A health endpoint whose answer the test sets.
class FakeHealthAnswer {
 public:
  FakeHealthAnswer()
      : http_([this](base::net::ResponseWriter& w, base::net::Request&) {
          // The handler runs while the test thread may be changing the answer. Holding the lock
          // over both writes keeps a status from being paired with the body of another answer.
          std::lock_guard lock(mu_);
          w.writeHeader(status_);
          w.write(body_);
        }) {}
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void answerIdentity(const base::Json& id) {
    base::Json reply = base::Json::object();
    // The copy reports that it is still starting and not ready, so tests using this answer also
    // show that an identity counts before the server is ready.
    reply["status"] = "starting";
    reply["ready"] = false;
    reply["identity"] = id;
    answer(200, base::dumpJson(reply));
  }
  std::string port() const { return http_.port(); }
  void close() { http_.close(); }

 private:
  std::mutex mu_;
  int status_ = 404;       // guarded by mu_
  std::string body_ = "";  // guarded by mu_
  // Declared last because its handler uses the members above: they exist before the first request
  // can arrive and outlive the server on destruction.
  FakeHTTP http_;
};

TEST(AddrInUse, ErrnoOrText) {
  EXPECT_TRUE(isAddrAlreadyInUse(base::errnoError("bind", EADDRINUSE)));
  // Wrapping adds text in front of the error but must not hide its errno.
  EXPECT_TRUE(isAddrAlreadyInUse(base::wrap(base::errnoError("bind", EADDRINUSE), "listen")));
  // There is no errno in this one, so it can be recognised by its text alone, and the capitals
  // require a comparison that ignores case.
  EXPECT_TRUE(isAddrAlreadyInUse(base::Error("listen tcp 127.0.0.1:1: bind: ADDRESS ALREADY IN USE")));
  EXPECT_FALSE(isAddrAlreadyInUse(base::errnoError("bind", EACCES)));
  EXPECT_FALSE(isAddrAlreadyInUse(base::Error("")));
}

TEST(ExtractPort, Table) {
  // Blanks around the port are trimmed, as " 80 " gives "80", and an empty host is accepted.
  const std::pair<std::string, std::string> ok[] = {
      {"127.0.0.1:13469", "13469"}, {"[::1]:8765", "8765"}, {"localhost: 80 ", "80"}, {":0", "0"}};
  for (const auto& [in, want] : ok) {
    auto got = extractPort(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1: ", "empty port in addr \"127.0.0.1: \""},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
  };
  for (const auto& [in, want] : bad) {
    auto got = extractPort(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST_F(RecoveryTest, RecoveryOnlyForTheWellKnownPorts) {
  EXPECT_TRUE(portRecoveryAllowedForMainServer("8765"));
  EXPECT_TRUE(portRecoveryAllowedForMainServer(" 8765 "));
  // 18765 is refused here because this process is not marked as the helper background server.
  // 13469 is refused because this rule covers main server ports, not the Studio proxy's.
  for (auto p : {"18765", "0", "8766", "", "13469"}) EXPECT_FALSE(portRecoveryAllowedForMainServer(p)) << p;
  {
    // The helper flag swaps the permitted port instead of adding one: 18765 becomes allowed and
    // 8765 stops being so. The inner scope drops the flag again before the next check.
    ScopedEnv helper;
    helper.set("KAVRINO_HELPER_BACKGROUND_SERVER", " 1 ");
    EXPECT_TRUE(portRecoveryAllowedForMainServer("18765"));
    EXPECT_FALSE(portRecoveryAllowedForMainServer("8765"));
  }
  ScopedEnv test;
  test.set("KAVRINO_RECOVERY_PORT_FOR_TESTING", "40123");
  EXPECT_TRUE(portRecoveryAllowedForMainServer("40123"));
  EXPECT_FALSE(portRecoveryAllowedForMainServer("40124"));
}

// Runs the verdict on one listener through each way it can be refused or accepted. A row changes
// one property of a process that would otherwise pass, so the expected text shows which check
// stopped it.
TEST_F(RecoveryTest, VerifyListener) {
  const std::string helper = helperCopyPath(own_);
  const std::string port = "4321";
  const std::vector<int> both = {41, 42};
  const base::Error probe("health probe: HTTP 404");
  struct Case {
    std::string name;
    int pid;
    std::vector<int> listeners;
    std::optional<procidentity::Identity> id;
    FakeProcess proc;
    std::string want;  // the reason, or "ERR:" and the error
  };
  auto withIdentity = [&](std::string app, std::string hash, int64_t pid) {
    return procidentity::Identity{std::move(app), "desktop", pid, std::move(hash), port};
  };
  auto copy = legacyCopy();
  auto mcp = legacyCopy();
  // The two values after "mcp" must not reach an error text, so the expected message shows them as
  // <redacted>.
  mcp.args = {own_, "mcp", "kavrino_abcdef123456", "/work/project"};
  auto roleHelper = legacyCopy();
  roleHelper.args = {own_, "--helper"};
  auto otherUser = legacyCopy();
  otherUser.env = {"KAVRINO_USERDATA=/somewhere/else"};
  auto viaConfigHome = legacyCopy();
  // Without KAVRINO_USERDATA the folder comes from the configuration directory, and
  // XDG_CONFIG_HOME must win over HOME, which points nowhere useful. The trailing slash checks
  // that the path is normalised before hashing; otherwise the same folder would give a different
  // hash.
  viaConfigHome.env = {"XDG_CONFIG_HOME=" + userData_.path.string() + "/", "HOME=/nowhere"};
  auto noExe = legacyCopy();
  noExe.exeError = base::Error("readlink: permission denied");
  auto noArgs = legacyCopy();
  noArgs.argsError = base::Error("read cmdline: gone");
  auto noEnv = legacyCopy();
  noEnv.envError = base::Error("read environ: permission denied");
  // The common start of the refusals for listeners without an identity. It carries the probe's own
  // error, so the log tells why the weaker evidence had to be used.
  const std::string none = "no identity (health probe: HTTP 404)";
  const int self = ::getpid();

  // The rows go from pid checks to identity checks to the checks for copies without an identity.
  // An identity that is present but wrong is final: those rows use a process that would pass as a
  // legacy copy and are refused all the same. "STUDIO" is a marker that the loop below turns into
  // another port and its expected error.
  std::vector<Case> cases = {
      {"pid zero", 0, both, {}, copy, "ERR:refusing pid 0"},
      {"own pid", self, {self}, {}, copy, "ERR:refusing pid " + std::to_string(self)},
      {"other app", 41, both, withIdentity("other", ourHash_, 41), copy,
       "ERR:identity app \"other\" is not \"kavrino-ruroz\""},
      {"other user data", 41, both, withIdentity("kavrino-ruroz", "00000000deadbeef", 41), copy,
       "ERR:identity user-data hash \"00000000deadbeef\" does not match ours \"" + ourHash_ + "\""},
      {"no user data", 41, both, withIdentity("kavrino-ruroz", "", 41), copy,
       "ERR:identity user-data hash \"\" does not match ours \"" + ourHash_ + "\""},
      {"identity pid not listening", 41, both, withIdentity("kavrino-ruroz", ourHash_, 99), copy,
       "ERR:identity pid 99 is not a listener on port 4321 ([41 42])"},
      {"identity names another listener", 42, both, withIdentity("kavrino-ruroz", ourHash_, 41), copy,
       "ERR:identity pid 41 differs from listener pid 42"},
      // With an identity the executable is not looked at.
      {"identity", 41, both, withIdentity("kavrino-ruroz", ourHash_, 41), noExe,
       "identity role=desktop pid=41 same user data"},
      {"Studio proxy port", 41, both, {}, copy, "STUDIO"},
      {"executable unreadable",
       41,
       both,
       {},
       noExe,
       "ERR:" + none + " and executable unreadable: readlink: permission denied"},
      {"not this install",
       41,
       both,
       {},
       legacyCopy("/usr/bin/python3"),
       "ERR:" + none + " and executable \"/usr/bin/python3\" is not this install (\"" + own_ + "\")"},
      {"command line unreadable",
       41,
       both,
       {},
       noArgs,
       "ERR:" + none + " and command line unreadable: read cmdline: gone"},
      {"MCP server",
       41,
       both,
       {},
       mcp,
       "ERR:listener is an MCP stdio process (\"" + own_ + " mcp <redacted> <redacted>\")"},
      {"helper role",
       41,
       both,
       {},
       roleHelper,
       "ERR:listener is a helper/background-server role process (\"" + own_ + " --helper\")"},
      {"environment unreadable",
       41,
       both,
       {},
       noEnv,
       "ERR:" + none + " and environment unreadable: read environ: permission denied"},
      {"copy for another user data folder",
       41,
       both,
       {},
       otherUser,
       "ERR:" + none + " and user-data hash \"" + procidentity::UserDataHash("/somewhere/else") +
           "\" does not match ours \"" + ourHash_ + "\""},
      {"legacy copy", 41, both, {}, copy, "legacy: " + none + "; executable \"" + own_ + "\" is this install"},
      {"legacy helper copy",
       41,
       both,
       {},
       legacyCopy(helper),
       "legacy: " + none + "; executable \"" + helper + "\" is this install"},
      {"legacy copy with the default folder",
       41,
       both,
       {},
       viaConfigHome,
       "legacy: " + none + "; executable \"" + own_ + "\" is this install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessOps ops;
    ops.procs[c.pid] = c.proc;
    std::string onPort = port;
    std::string want = c.want;
    // Made anew for each row, so a changed folder is put back before the next row runs.
    ScopedEnv caseEnv;
    // That copy's folder is <config>/kavrino: make it ours for that case.
    if (c.name == "legacy copy with the default folder") caseEnv.set("KAVRINO_USERDATA", userData_ / "kavrino");
    // The same legacy copy that passes on port 4321 must be refused on 13469, since an executable,
    // arguments and folder that match are not enough proof there.
    if (want == "STUDIO") {
      onPort = "13469";
      want = "ERR:" + none + " on the Studio proxy port 13469; identity-less listeners there are never terminated";
    }
    // The probe error is passed just when there is no identity, as a real caller would have one or
    // the other.
    auto got = verifyStaleKavrinoListener(ops, onPort, c.pid, c.listeners, c.id, c.id ? nullptr : &probe);
    if (base::startsWith(want, "ERR:")) {
      // On an unexpected success this prints the reason that was accepted.
      ASSERT_FALSE(got) << *got;
      // Drops the four characters of "ERR:" and compares the whole message, not a part of it.
      EXPECT_EQ(got.error().text(), want.substr(4));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST_F(RecoveryTest, ProbeHealthIdentity) {
  FakeHealthAnswer health;
  struct Case {
    int status;
    std::string body;
    std::string wantError;
  };
  // A status other than 200 fails before the body matters. With 200, a body that cannot be decoded
  // is told apart from a valid one whose identity is missing or null. The pid "41" is refused
  // because a string is not converted to a number. Messages are matched by their start, as the
  // JSON library's own wording may follow "decode: ".
  const Case cases[] = {
      {404, "404 page not found\n", "health probe: HTTP 404"},
      {200, "not json", "health probe: decode: "},
      {200, "[1]", "health probe: decode: "},
      {200, R"({"status":"healthy"})", "health response has no identity (pre-identity build or not Kavrino)"},
      {200, R"({"identity":null})", "health response has no identity (pre-identity build or not Kavrino)"},
      {200, R"({"identity":{"app":"kavrino-ruroz","pid":"41"}})", "health probe: decode: identity.pid: not an integer"},
      {200, R"({"identity":7})", "health probe: decode: "},
  };
  for (const auto& c : cases) {
    health.answer(c.status, c.body);
    auto got = probeHealthIdentity(health.port());
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(base::startsWith(got.error().text(), c.wantError)) << got.error().text();
  }
  // The unknown key "extra" must be ignored, so that copies which report more fields can still be
  // identified.
  health.answer(200, R"({"status":"healthy","identity":{"app":"kavrino-ruroz","role":"helper-background","pid":41,)"
                     R"("userdata_hash":"0123456789abcdef","port":"18765","extra":true}})");
  auto got = probeHealthIdentity(health.port());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->App, "kavrino-ruroz");
  EXPECT_EQ(got->Role, "helper-background");
  EXPECT_EQ(got->PID, 41);
  EXPECT_EQ(got->UserDataHash, "0123456789abcdef");
  EXPECT_EQ(got->Port, "18765");

  // The port is noted while the endpoint is open; once it is closed, the request itself fails and
  // the error names the GET instead of an HTTP status.
  std::string closedPort = health.port();
  health.close();
  auto refused = probeHealthIdentity(closedPort);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::startsWith(refused.error().text(), "health probe: GET ")) << refused.error().text();
}

// Every listener has to be proven before the first one is ended. When 41 passes and 42 does not,
// the expected list of ended pids is empty, so a process that shares the port with a stranger is
// left running too.
TEST_F(RecoveryTest, KillListenersAllOrNothing) {
  FakeHealthAnswer health;
  const std::string port = health.port();
  struct Case {
    std::string name;
    std::vector<int> listeners;
    std::map<int, FakeProcess> procs;
    std::optional<base::Json> identity;  // served by /health; none: 404
    std::function<base::Status(int)> onTerminate;
    std::string wantError;
    std::vector<int> wantTerminated;
  };
  // Stands in for a process that survives both signals. The row using it expects just 41 in the
  // ended list: the failure stops the loop before 42 is tried.
  auto failing = [](int pid) -> base::Status {
    return base::fail(fmt::format("pid {} still alive after SIGKILL", pid));
  };
  FakeProcess unreadable = legacyCopy();
  // Everything else about this process would pass; the missing start time alone must stop the
  // recovery, as it is what ties a pid to one particular process.
  unreadable.startError = platform::errProcessGone();
  FakeProcess python = legacyCopy("/usr/bin/python3");
  // Note the row with a single listener: its executable is python3, yet it is ended, because a
  // matching identity makes the executable irrelevant. In the row with two listeners and an
  // identity for 41, that identity cannot vouch for 42, so both stay.
  std::vector<Case> cases = {
      {"nobody listens", {}, {}, {}, nullptr, "no external listener found on port " + port, {}},
      {"a listener exits before its start time is read",
       {41, 42},
       {{41, legacyCopy()}, {42, unreadable}},
       {},
       nullptr,
       "listener pid 42 on port " + port + ": start time unreadable: process no longer exists",
       {}},
      {"identity names one of two listeners",
       {41, 42},
       {{41, legacyCopy()}, {42, legacyCopy()}},
       identity(41),
       nullptr,
       "listener pid 42 on port " + port +
           " is not a verified stale Kavrino helper: identity pid 41 differs from listener pid 42",
       {}},
      {"one unrelated listener among copies",
       {41, 42},
       {{41, legacyCopy()}, {42, python}},
       {},
       nullptr,
       "listener pid 42 on port " + port +
           " is not a verified stale Kavrino helper: no identity (health probe: HTTP 404) " +
           "and executable \"/usr/bin/python3\" is not this install (\"" + own_ + "\")",
       {}},
      {"identity of the one listener", {41}, {{41, python}}, identity(41), nullptr, "", {41}},
      {"two legacy copies",
       {41, 42},
       {{41, legacyCopy()}, {42, legacyCopy(helperCopyPath(own_))}},
       {},
       nullptr,
       "",
       {41, 42}},
      {"the first termination fails",
       {41, 42},
       {{41, legacyCopy()}, {42, legacyCopy()}},
       {},
       failing,
       "pid 41 still alive after SIGKILL",
       {41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessOps ops;
    ops.procs = c.procs;
    // Gives each process its own start time, 1041 for pid 41 and 1042 for pid 42, so the check
    // below can tell whether the right one was handed on.
    for (auto& [pid, p] : ops.procs) p.start = 1000 + static_cast<uint64_t>(pid);
    if (!c.listeners.empty()) ops.listeners[port] = c.listeners;
    if (c.onTerminate) ops.onTerminate = c.onTerminate;
    if (c.identity) {
      // The endpoint is shared by the rows, so its answer is set on each pass, also when there is
      // no identity to serve.
      health.answerIdentity(*c.identity);
    } else {
      health.answer(404, "404 page not found\n");
    }
    // Declared after ops, so the fake is uninstalled before the object it points to is destroyed.
    ScopedProcessOps installed(&ops);
    LogCapture log;
    auto got = killProcessesListeningOnPort(port);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantError);
    }
    std::vector<int> terminated;
    for (const auto& t : ops.terminated()) {
      terminated.push_back(t.pid);
      // The start time read during verification must reach the termination call. A pid can be
      // reused in between, and this value is what shows that it still means the verified process.
      EXPECT_EQ(t.expected, 1000u + static_cast<uint64_t>(t.pid));
    }
    EXPECT_EQ(terminated, c.wantTerminated);
    for (int pid : c.wantTerminated) {
      EXPECT_TRUE(log.has(fmt::format("[PORT-RECOVERY] pid {} on port {} verified: ", pid, port))) << log.text();
      EXPECT_TRUE(log.has(fmt::format("terminating pid {} (stale listener on port {})", pid, port))) << log.text();
    }
    // Leaves out the row without listeners and the one where termination fails, as neither refuses
    // a listener. In the three rows that remain, 42 is the pid that cannot be proven.
    if (!c.wantError.empty() && c.onTerminate == nullptr && !c.listeners.empty()) {
      EXPECT_TRUE(log.has("[PORT-RECOVERY] NOT killing pid 42 on port " + port + ": ")) << log.text();
    }
  }
}

TEST_F(RecoveryTest, ListenRecoversThePortFromAVerifiedCopy) {
  // The stale copy: a server on a kernel port that reports our identity but is not ready.
  FakeHealthAnswer stale;
  const std::string port = stale.port();
  const std::string address = "127.0.0.1:" + port;
  stale.answerIdentity(identity(41));
  FakeProcessOps ops;
  ops.procs[41] = legacyCopy();
  ops.listeners[port] = {41};
  // Ending the fake process has to free the real socket as well, otherwise the second attempt to
  // bind would find the port still taken.
  ops.onTerminate = [&](int) {
    stale.close();
    return base::Status();
  };
  ScopedProcessOps installed(&ops);

  // Not a port that recovery is for: the copy is left alone.
  auto refused = listenWithPortRecoveryNetwork("tcp4", address);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isAddrAlreadyInUse(refused.error()));
  EXPECT_EQ(refused.error().text(),
            "listen on " + address + " failed: listen tcp " + address +
                ": bind: Address already in use (port recovery only runs for the default server port)");
  EXPECT_TRUE(ops.terminated().empty());

  // Nothing but the permission changes between the two attempts: the same call for the same
  // address now goes on to verify and end the copy.
  env_.set("KAVRINO_RECOVERY_PORT_FOR_TESTING", port);
  LogCapture log;
  auto recovered = listenWithPortRecoveryNetwork("tcp4", address);
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ((*recovered)->port(), std::stoi(port));
  ASSERT_EQ(ops.terminated().size(), 1u);
  // The time the process gets to leave after SIGTERM before SIGKILL follows.
  EXPECT_EQ(ops.terminated()[0].grace, 3000ms);
  const std::string text = log.text();
  const std::string lines[] = {
      "[PORT-RECOVERY] Main server port " + port +
          " is occupied; checking whether it is a stale helper of this user data",
      "[PORT-RECOVERY] pid 41 on port " + port + " verified: identity role=desktop pid=41 same user data",
      "[PROCESS-GUARD] terminating pid 41 (stale listener on port " + port + "): SIGTERM, then SIGKILL after grace",
      "[PORT-RECOVERY] Successfully recovered main server listener on " + address,
  };
  // Each search starts at the previous match, so the lines must appear in this order: noticing,
  // proof, termination, success.
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = text.find(l, at);
    ASSERT_NE(found, std::string::npos) << l << "\n" << text;
    at = found;
  }
}

TEST_F(RecoveryTest, ListenFailuresKeepTheBindError) {
  // Held by this very process: recovery finds no one else to end.
  auto holder = base::net::HttpServer::listen("127.0.0.1", "0");
  ASSERT_TRUE(holder);
  const std::string port = std::to_string((*holder)->port());
  const std::string address = "127.0.0.1:" + port;
  env_.set("KAVRINO_RECOVERY_PORT_FOR_TESTING", port);
  auto got = listenWithPortRecoveryNetwork("tcp4", address);
  ASSERT_FALSE(got);
  // The message gains the reason why the cleanup failed, but the errno must survive, so a caller
  // can still recognise a busy port.
  EXPECT_EQ(got.error().sysErrno(), EADDRINUSE);
  EXPECT_EQ(got.error().text(),
            "listen on " + address + " failed: listen tcp " + address +
                ": bind: Address already in use (cleanup failed: no external listener found on port " + port + ")");

  // Other failures are returned as they are, without recovery.
  auto badHost = listenWithPortRecoveryNetwork("tcp4", "127.0.0.300:80");
  ASSERT_FALSE(badHost);
  EXPECT_TRUE(base::startsWith(badHost.error().text(), "listen tcp 127.0.0.300:80: address: "))
      << badHost.error().text();
  EXPECT_EQ(listenWithPortRecoveryNetwork("tcp4", "127.0.0.1").error().text(),
            "address 127.0.0.1: missing port in address");

  // The port is trimmed first, so blanks count as an empty port and are refused before anything is
  // bound.
  auto empty = listenMainServerLoopbacks("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "main server port is empty");
}

TEST(MainServerLoopbacks, KernelPortIsSharedByBothFamilies) {
  auto got = listenMainServerLoopbacks("0");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_NE(got->v4, nullptr);
  EXPECT_GT(got->v4->port(), 0);
  EXPECT_EQ(got->v4->address(), "127.0.0.1:" + std::to_string(got->v4->port()));
  // The machine may have IPv6 off; when it is on, it shares the port.
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The zeroed address asks for port 0, so this bind cannot collide with the server's port.
  // Creating the socket is not proof enough: IPv6 sockets may exist on a machine where ::1 cannot
  // be bound.
  bool ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (ipv6) {
    ASSERT_NE(got->v6, nullptr);
    EXPECT_EQ(got->v6->port(), got->v4->port());
    EXPECT_EQ(got->v6->address(), "[::1]:" + std::to_string(got->v4->port()));
  }
}

// ---- Studio MCP proxy placement ----

class FakeProxy : public studioMCPProxy {
 public:
  explicit FakeProxy(std::string port) : port_(std::move(port)) {}
  std::string port() const override { return port_; }

 private:
  std::string port_;
};

// Records what placement asks of the Studio bridge; start answers from a script.
class StudioPlacementTest : public RecoveryTest {
 protected:
  // The base fixture must run first to clear the environment. The hooks live in one process-wide
  // object, so they are copied before being replaced.
  void SetUp() override {
    RecoveryTest::SetUp();
    saved_ = studioProxyOps();
    auto& ops = studioProxyOps();
    ops.start = [this](const std::string& address) -> base::Result<studioMCPProxyPtr> {
      starts.push_back(address);
      // With an empty script a start succeeds on 13469. Scripted results are used up from the
      // front, one per call, so a test that scripts one failure would see a second attempt
      // succeed.
      if (startResults.empty()) return std::make_shared<FakeProxy>("13469");
      auto r = startResults.front();
      startResults.erase(startResults.begin());
      return r;
    };
    ops.noteUnavailable = [this](const std::string& port) { unavailable.push_back(port); };
    ops.clearUnavailable = [this] { ++cleared; };
    ops.startRebinder = [this](const std::string& address, bool held) { rebinders.emplace_back(address, held); };
  }
  void TearDown() override {
    // The installed hooks capture this fixture and must not outlive it. The published proxy is
    // process-wide too and would otherwise be seen by the next test.
    studioProxyOps() = saved_;
    publishStudioMCPProxy(nullptr);
  }
  static base::Result<studioMCPProxyPtr> inUse() {
    return base::fail(base::errnoError("listen tcp 127.0.0.1:13469: bind", EADDRINUSE));
  }

  studioProxyHooks saved_;
  std::vector<std::string> starts;
  std::vector<base::Result<studioMCPProxyPtr>> startResults;
  std::vector<std::string> unavailable;
  int cleared = 0;
  std::vector<std::pair<std::string, bool>> rebinders;
};

TEST(StudioPlan, Table) {
  struct Case {
    std::string serverPort;
    std::map<std::string, std::string> env;
    std::string address;
    bool recovery, ephemeral;
  };
  // A configured address wins and rules out recovery, even when it equals the default; a blank one
  // counts as unset. Without it, the main server and the helper background server use 13469, but
  // just the main server may recover it. Other server ports, such as 9000 or 0, get port 0 and
  // leave the default alone.
  const Case cases[] = {
      {"8765", {}, "127.0.0.1:13469", true, false},
      {" 8765 ", {}, "127.0.0.1:13469", true, false},
      {"8765", {{"KAVRINO_STUDIO_MCP_ADDR", " 127.0.0.1:13469 "}}, "127.0.0.1:13469", false, false},
      {"9000", {{"KAVRINO_STUDIO_MCP_ADDR", "127.0.0.1:7000"}}, "127.0.0.1:7000", false, false},
      {"18765", {{"KAVRINO_HELPER_BACKGROUND_SERVER", "1"}}, "127.0.0.1:13469", false, false},
      {"0", {}, "127.0.0.1:0", false, true},
      {"9000", {{"KAVRINO_STUDIO_MCP_ADDR", "  "}}, "127.0.0.1:0", false, true},
  };
  for (const auto& c : cases) {
    // Names that the row does not list are reported as unset, so the plan is worked out without
    // the real environment.
    auto plan = planStudioMCPProxy(c.serverPort, [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(plan.address, c.address) << c.serverPort;
    EXPECT_EQ(plan.recoveryAllowed, c.recovery) << c.serverPort;
    EXPECT_EQ(plan.ephemeral, c.ephemeral) << c.serverPort;
  }
}

TEST_F(StudioPlacementTest, StartsAndPublishes) {
  auto proxy = startStudioMCPProxyForServer("8765");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(currentStudioMCPProxy(), proxy);
  EXPECT_EQ(starts, std::vector<std::string>{"127.0.0.1:13469"});
  EXPECT_TRUE(rebinders.empty());
}

TEST_F(StudioPlacementTest, EphemeralProxyForAnotherServerPort) {
  startResults.push_back(std::make_shared<FakeProxy>("45678"));
  LogCapture log;
  auto proxy = startStudioMCPProxyForServer("9000");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(starts, std::vector<std::string>{"127.0.0.1:0"});
  // The planned address ended in port 0, so the port the proxy reports, 45678, is written back to
  // the variable. The fixture's env_ noted this name in SetUp and therefore undoes the write as
  // well.
  EXPECT_EQ(base::env::get("KAVRINO_STUDIO_MCP_ADDR"), "127.0.0.1:45678");
  EXPECT_TRUE(
      log.has("[STUDIO MCP] non-default server port \"9000\": using ephemeral Studio MCP proxy "
              "127.0.0.1:45678 (default 13469 untouched)"));
}

TEST_F(StudioPlacementTest, HeldPortPolicy) {
  struct Case {
    std::string name;
    std::string serverPort;
    std::map<std::string, std::string> env;
    std::string wantLog;
    std::vector<std::string> wantUnavailable;
    std::vector<std::pair<std::string, bool>> wantRebinders;
  };
  // The helper background server gives way silently: nothing is noted as unavailable and no
  // rebinder starts. The main server does both in the other two rows, whether recovery was ruled
  // out by the configured address or tried and failed.
  const Case cases[] = {
      {"helper background server",
       "18765",
       {{"KAVRINO_HELPER_BACKGROUND_SERVER", "1"}},
       "[PORT-RECOVERY] Studio MCP proxy 127.0.0.1:13469 is already owned; not replacing it (recovery not permitted "
       "for "
       "this server)",
       {},
       {}},
      {"configured default address",
       "8765",
       {{"KAVRINO_STUDIO_MCP_ADDR", "127.0.0.1:13469"}},
       "[PORT-RECOVERY] Studio MCP proxy 127.0.0.1:13469 is already owned; not replacing it (recovery not permitted "
       "for "
       "this server)",
       {"13469"},
       {{"127.0.0.1:13469", true}}},
      // No one else listens there: recovery cannot prove anything and leaves the port.
      {"default port",
       "8765",
       {},
       "[PORT-RECOVERY] Studio MCP proxy on 127.0.0.1:13469 not recovered (listener left running); continuing WITHOUT "
       "the Studio MCP proxy: no external listener found on port 13469",
       {"13469"},
       {{"127.0.0.1:13469", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starts.clear();
    unavailable.clear();
    rebinders.clear();
    // A single failure is scripted, so a second start would succeed; the null result below
    // therefore also shows that no retry takes place.
    startResults = {inUse()};
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    // Has no listeners at all, so recovery in the last row finds nobody to prove stale, whatever
    // really runs on 13469 on this machine.
    FakeProcessOps ops;
    ScopedProcessOps installed(&ops);
    LogCapture log;
    EXPECT_EQ(startStudioMCPProxyForServer(c.serverPort), nullptr);
    EXPECT_TRUE(log.has(c.wantLog)) << log.text();
    EXPECT_EQ(unavailable, c.wantUnavailable);
    EXPECT_EQ(rebinders, c.wantRebinders);
    EXPECT_TRUE(ops.terminated().empty());
  }

  // A configured address on another port is never recovered.
  startResults = {inUse()};
  unavailable.clear();
  LogCapture log;
  // Recovery is passed as allowed, yet the port differs from 13469, so it is still refused. The
  // port is reported as held all the same.
  auto other = startStudioMCPProxyWithPolicyDetailed("127.0.0.1:7000", true);
  EXPECT_EQ(other.proxy, nullptr);
  EXPECT_TRUE(other.portHeld);
  EXPECT_TRUE(
      log.has("[PORT-RECOVERY] Studio MCP proxy 127.0.0.1:7000 is occupied; recovery only runs for the "
              "default port 13469"));
  EXPECT_EQ(unavailable, std::vector<std::string>{"7000"});

  // A failure other than a held port is only a warning.
  startResults = {base::Result<studioMCPProxyPtr>(base::fail("permission denied"))};
  auto failed = startStudioMCPProxyWithPolicyDetailed("127.0.0.1:13469", true);
  EXPECT_EQ(failed.proxy, nullptr);
  // Tells a caller that nobody occupies the port, which the rebind decision treats differently
  // from a busy one.
  EXPECT_FALSE(failed.portHeld);
  EXPECT_TRUE(log.has("Warning: failed to start Studio MCP proxy on 127.0.0.1:13469: permission denied"));
}

TEST(StudioRebind, Allowed) {
  ScopedEnv env;
  // There is no fixture here, so the test itself clears the variables that could sway the
  // decision.
  env.set("KAVRINO_STUDIO_MCP_ADDR", std::nullopt).set("KAVRINO_HELPER_BACKGROUND_SERVER", std::nullopt);
  // A held port is enough here, even with a server port and proxy address that are not the
  // defaults. When it is not held, both must be the defaults: changing either one alone, as the
  // last two checks do, refuses the rebind.
  EXPECT_TRUE(studioProxyRebindAllowed("9000", "127.0.0.1:7000", true));
  EXPECT_TRUE(studioProxyRebindAllowed("8765", "127.0.0.1:13469", false));
  EXPECT_FALSE(studioProxyRebindAllowed("8765", "127.0.0.1:7000", false));
  EXPECT_FALSE(studioProxyRebindAllowed("9000", "127.0.0.1:13469", false));
}

}  // namespace
}  // namespace kavrino::server
