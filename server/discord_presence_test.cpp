/*
 * Tests the presence task against a fake Discord client on real Unix sockets in temporary folders.
 * The fake queues the frames it receives and answers them, so a test changes a setting and then
 * waits for the frame that should follow, or for none. TempDirs steers the socket search through
 * the environment and LogCapture reads what the task logged. TempDirs is declared first in each
 * test that uses it, so the folders and variables outlive the presence task and the fakes.
 */
#include "server/discord_presence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/testing_eventually.h"

namespace kavrino::server {
namespace discord_presence_test {

using namespace std::chrono_literals;

struct Frame {
  uint32_t op;
  base::Json body;
};

// The Discord client's side of the IPC socket: records every frame and answers the
// handshake as told.
class FakeDiscord {
 public:
  // The socket is bound and listening before the constructor returns, so a test may dial right
  // after it. Only the handshake reply can be chosen.
  FakeDiscord(const std::string& dir, int index, std::string handshakeReply = R"({"cmd":"DISPATCH","evt":"READY"})",
              uint32_t handshakeOp = 1)
      : reply_(std::move(handshakeReply)), replyOp_(handshakeOp) {
    path_ = dir + "/discord-ipc-" + std::to_string(index);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting both sockets down wakes the thread from accept or read; only then can it be joined.
  // The listening descriptor is closed after the join, so the thread does not use a number that
  // has been given out again. Removing the path lets a later fake bind the same name.
  ~FakeDiscord() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next frame, or op 99 when none came in time; op 98 marks a closed connection.
  Frame next(std::chrono::milliseconds wait = 10s) { return frames_.receiveFor(wait).value_or(Frame{99, nullptr}); }

 private:
  static bool readExact(int fd, char* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      // A stream read may return part of a frame, so it repeats until n bytes are in; 0 means the
      // client hung up.
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  static void send(int fd, uint32_t op, const std::string& body) {
    std::string f(8, '\0');
    uint32_t len = static_cast<uint32_t>(body.size());
    std::memcpy(f.data(), &op, 4);  // little-endian host
    std::memcpy(f.data() + 4, &len, 4);
    f += body;
    // The client may already have hung up: a plain write would end the test by SIGPIPE.
    (void)!::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
  }
  // Serves one client at a time; a further one waits in the listen queue. The frame is queued
  // before the reply goes out, so a test can see it while the presence task is still waiting for
  // the answer.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        client_ = c;
      }
      for (;;) {
        char head[8];
        if (!readExact(c, head, 8)) break;
        uint32_t op, len;
        std::memcpy(&op, head, 4);
        std::memcpy(&len, head + 4, 4);
        std::string body(len, '\0');
        if (!readExact(c, body.data(), len)) break;
        frames_.trySend(Frame{op, base::parseJson(body).value_or(nullptr)});
        // Operation 0 is the handshake. Other frames get a reply whose evt is null, which the
        // presence code reads as no error.
        if (op == 0) send(c, replyOp_, reply_);
        else send(c, 1, R"({"cmd":"SET_ACTIVITY","evt":null})");
      }
      frames_.trySend(Frame{98, nullptr});
      // Held across the close so that the destructor cannot shut down a number that is no longer
      // this client's.
      std::lock_guard lock(mu_);
      ::close(c);
      client_ = -1;
    }
  }

  std::string reply_;
  uint32_t replyOp_;
  std::string path_;
  int fd_ = -1;
  std::mutex mu_;
  int client_ = -1;  // guarded by mu_
  base::Channel<Frame> frames_{64};
  std::thread thread_;
};

class TempDirs {
 public:
  TempDirs() {
    // Two folders give the search an earlier and a later place: a through XDG_RUNTIME_DIR and b
    // through TMPDIR. TMP and TEMP are unset so that the machine's own values add no folders.
    for (auto* d : {&a, &b}) {
      char pattern[] = "/tmp/kdiscord-XXXXXX";
      *d = ::mkdtemp(pattern);
    }
    for (const char* v : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) saved_.emplace_back(v, base::env::lookup(v));
    base::env::set("XDG_RUNTIME_DIR", a);
    base::env::set("TMPDIR", b);
    base::env::unset("TMP");
    base::env::unset("TEMP");
  }
  ~TempDirs() {
    // An empty optional means the variable was not set before, so it is removed rather than set to
    // an empty text.
    for (auto& [k, v] : saved_) v ? base::env::set(k, *v) : base::env::unset(k);
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
  }
  std::string a, b;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class LogCapture {
 public:
  LogCapture() {
    // The process ID keeps test processes running side by side from sharing a file.
    path_ = std::filesystem::temp_directory_path() / ("kavrino-discord-log-" + std::to_string(::getpid()));
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(fd_);
  }
  ~LogCapture() {
    // The logger is turned away from the descriptor before it is closed.
    base::log::setStderrForTesting(-1);
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  // Reads the file from the start on each call and counts lines, so two hits in one line count
  // once.
  int count(const std::string& needle) const {
    std::ifstream in(path_);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Waits until the presence task has logged the needle at least n times (it logs on its
  // own task, which a loaded machine may run late).
  bool waitCount(const std::string& needle, int n) const {
    return base::eventually([&] { return count(needle) >= n; });
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

TEST(DiscordPresence, HandshakeActivityThrottleAndDetach) {
  TempDirs dirs;
  FakeDiscord discord(dirs.a, 0);
  DiscordPresence p("client-42");
  p.Start();
  p.SetAppAttached(true);
  Frame hello = discord.next();
  EXPECT_EQ(hello.op, 0u);
  EXPECT_EQ(hello.body, base::parseJson(R"({"v":1,"client_id":"client-42"})").value());

  Frame first = discord.next();
  ASSERT_EQ(first.op, 1u);
  EXPECT_EQ(first.body["cmd"], "SET_ACTIVITY");
  // The presence runs inside the test process, so the IDs agree.
  EXPECT_EQ(first.body["args"]["pid"], ::getpid());
  EXPECT_EQ(first.body["nonce"].get<std::string>().size(), 36u);
  const base::Json& act = first.body["args"]["activity"];
  EXPECT_EQ(act["details"], "Building in Roblox Studio");
  // No model has been set yet, so both fields that would name it are absent.
  EXPECT_FALSE(act.contains("state"));
  EXPECT_FALSE(act["assets"].contains("small_text"));
  EXPECT_EQ(act["assets"]["large_image"], "kavrino_logo");
  EXPECT_GT(act["timestamps"]["start"].get<int64_t>(), 0);
  EXPECT_EQ(act["instance"], false);

  // Three changes inside the 2 s window give one send, of the last one.
  auto start = std::chrono::steady_clock::now();
  p.SetModel("Claude Opus 4.7");
  p.SetModel("GPT-5.5");
  p.SetModel("  Claude Haiku ");
  Frame second = discord.next();
  ASSERT_EQ(second.op, 1u);
  // The 2 s run from when the task recorded the first send, which may be a little before start was
  // taken; 1500 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(second.body["args"]["activity"]["state"], "with Claude Haiku");
  EXPECT_EQ(second.body["args"]["activity"]["assets"]["small_text"], "Claude Haiku");
  EXPECT_NE(second.body["nonce"], first.body["nonce"]);
  p.SetModel("Claude Haiku");  // unchanged: nothing
  // Waits longer than the 2 s window, so a send that was merely held back would still show up.
  EXPECT_EQ(discord.next(2500ms).op, 99u);

  // The desktop leaving drops the connection; coming back reconnects and sends at once.
  p.SetAppAttached(false);
  EXPECT_EQ(discord.next().op, 98u);
  p.SetAppAttached(true);
  // A new connection begins with a handshake, and the activity follows without the 2 s wait
  // because the disconnect cleared the last send.
  EXPECT_EQ(discord.next().op, 0u);
  EXPECT_EQ(discord.next().body["args"]["activity"]["state"], "with Claude Haiku");

  // Switched off: dropped as well.
  p.SetEnabled(false);
  EXPECT_EQ(discord.next().op, 98u);
  p.Close();
  // The second Close finds closed_ set and returns.
  p.Close();
  // After Close the setter still changes its field, but the loop has ended and nothing is sent.
  p.SetEnabled(true);
  EXPECT_EQ(discord.next(500ms).op, 99u);
}

TEST(DiscordPresence, MissingClientIsRetriedQuietlyAndRefusedHandshakesFail) {
  TempDirs dirs;
  LogCapture log;
  DiscordPresence p("cid");
  p.Start();
  p.SetAppAttached(true);
  // No fake is listening, so the ten indexes fail in each folder and the last error is reported.
  ASSERT_TRUE(log.waitCount("[DISCORD] connect attempt failed: dial unix", 1));
  p.SetModel("a");  // a wake signal: another attempt, same error, not logged again
  // Long enough for the woken attempt to run, and far short of the 12 s retry, so the wake is what
  // causes it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.count("[DISCORD] connect attempt failed: dial unix"), 1);

  {
    // The mixed-case event checks that letter case is ignored; the code is absent and counts as 0.
    FakeDiscord refusing(dirs.a, 0, R"({"evt":"eRRoR","message":"bad client"})");
    // Each model change here also cuts the 12 s wait short, so the test does not sit through it.
    p.SetModel("b");
    EXPECT_EQ(refusing.next().op, 0u);
    // The close shows that connect() gave its stream up after the refusal instead of keeping it.
    EXPECT_EQ(refusing.next().op, 98u);
  }
  {
    // Refused by a close frame (operation 2) that also carries a code; with no evt in it, the log
    // shows an empty one.
    FakeDiscord closing(dirs.a, 0, R"({"code":4000,"message":"nope"})", 2);
    p.SetModel("c");
    EXPECT_EQ(closing.next().op, 0u);
    EXPECT_EQ(closing.next().op, 98u);
  }
  // The refusal is logged after the connection closed, so the fake can see the close first.
  EXPECT_TRUE(log.waitCount("discord handshake rejected (code=4000 evt=\"\" msg=\"nope\")", 1));
  EXPECT_EQ(log.count("discord handshake rejected (code=0 evt=\"eRRoR\" msg=\"bad client\")"), 1);
  EXPECT_EQ(log.count("discord handshake rejected (code=4000 evt=\"\" msg=\"nope\")"), 1);

  // Once the client is there, the next wake connects.
  FakeDiscord discord(dirs.a, 0);
  p.SetModel("d");
  EXPECT_EQ(discord.next().op, 0u);
  EXPECT_EQ(discord.next().body["args"]["activity"]["state"], "with d");
}

TEST(DiscordPresence, SocketSearchIsByIndexFirst) {
  TempDirs dirs;
  // A search that went folder by folder would find index 1 in the first folder before this index 0
  // in the second. The handshake must arrive here.
  FakeDiscord laterFolderIndex0(dirs.b, 0);
  FakeDiscord firstFolderIndex1(dirs.a, 1);
  auto dirsList = discordIPCDirs();
  // Two variables and /tmp make three bases, and each gives three folders: nine in all.
  ASSERT_GE(dirsList.size(), 9u);
  EXPECT_EQ(dirsList[0], dirs.a);
  EXPECT_EQ(dirsList[1], dirs.a + "/app/com.discordapp.Discord");
  EXPECT_EQ(dirsList[2], dirs.a + "/snap.discord");
  EXPECT_EQ(dirsList[3], dirs.b);
  EXPECT_EQ(dirsList.back(), "/tmp/snap.discord");
  DiscordPresence p("cid");
  p.Start();
  p.SetAppAttached(true);
  EXPECT_EQ(laterFolderIndex0.next().op, 0u);
  EXPECT_EQ(firstFolderIndex1.next(300ms).op, 99u);
}

// Another account's socket at the first name searched is passed over for this user's
// Discord further on (giving the socket away needs root).
TEST(DiscordPresence, SocketOfAnotherAccountIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a socket away needs root";
  TempDirs dirs;
  FakeDiscord theirs(dirs.a, 0);
  // Root may connect to a socket whoever owns it, so only the ownership test in dialDiscordIPC can
  // keep the presence away from this one.
  ASSERT_EQ(::lchown((dirs.a + "/discord-ipc-0").c_str(), 65534, 65534), 0);
  FakeDiscord ours(dirs.b, 0);
  DiscordPresence p("cid");
  p.Start();
  p.SetAppAttached(true);
  EXPECT_EQ(ours.next().op, 0u);
  // Checked after the other fake got its handshake, so the search has already gone past this name.
  EXPECT_EQ(theirs.next(300ms).op, 99u);
}

TEST(DiscordFrame, RefusesOversizedFrames) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::net::UnixStream reader(sv[0]);
  base::net::UnixStream writer(sv[1]);
  // A frame within the limit goes through first, which shows that writer and reader agree on the
  // header.
  ASSERT_TRUE(writeDiscordFrame(writer, 1, base::Json{{"a", 1}}).has_value());
  auto ok = readDiscordFrame(reader);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, 1u);
  EXPECT_EQ(ok->second, R"({"a":1})");
  const unsigned char big[8] = {1, 0, 0, 0, 0x01, 0x00, 0x10, 0x00};  // 1,048,577 bytes announced
  // Only the header is sent. The reader has to refuse on the length alone; if it tried to read the
  // payload, it would wait on a writer that stays open.
  ASSERT_TRUE(writer.writeAll(std::string_view(reinterpret_cast<const char*>(big), 8)).has_value());
  auto refused = readDiscordFrame(reader);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "discord frame too large: 1048577 bytes");
}

}  // namespace
}  // namespace kavrino::server
