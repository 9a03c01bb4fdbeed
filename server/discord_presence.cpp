/*
 * Keeps a presence record shown in the Discord desktop client through its local socket. The
 * setters store the wanted state under mu_ and signal wake_; the task in loop() takes a snapshot
 * of that state, then connects, flushes or disconnects to match it. Socket reads and writes happen
 * outside mu_, on a shared pointer copied under it, so another thread can shut the stream down and
 * end a blocked read. Start comes first and once; Close ends the task, and the destructor joins
 * it.
 */
#include "server/discord_presence.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net/url.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "mcp/host_settings.h"

namespace kavrino::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryWait = 12s;
constexpr auto kMinSendInterval = 2s;
constexpr auto kDialLimit = 2s;
constexpr uint32_t kMaxFrame = 1048576;
constexpr uint32_t kOpHandshake = 0, kOpFrame = 1, kOpClose = 2;

// The product's own Discord application; a public identifier, overridable by environment.
constexpr const char* kDefaultDiscordClientID = "1318401623905730560";

std::atomic<DiscordPresence*> gPresence{nullptr};

struct discordResponse {
  std::string cmd, evt, message;
  int64_t code = 0;
};

// Tolerant by design: bad JSON, a missing key or a wrong type leaves the field empty or zero,
// which callers read as "no error". A reply with "evt":null thus gives an empty evt.
discordResponse decodeResponse(const std::string& payload) {
  discordResponse r;
  auto doc = base::parseJson(payload);
  if (!doc || !doc->is_object()) return r;
  auto text = [&](const char* k) {
    auto it = doc->find(k);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.cmd = text("cmd");
  r.evt = text("evt");
  r.message = text("message");
  if (auto it = doc->find("code"); it != doc->end() && it->is_number_integer()) r.code = it->get<int64_t>();
  return r;
}

std::string newNonce() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Marks the random bytes as a version 4 UUID: byte 6 gets the high digit 4 (0xff becomes 0x4f)
  // and byte 8 the top bits 10 (0xff becomes 0xbf). The 32 hex digits and 4 hyphens make 36
  // characters.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex = base::hexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string largeText() {
  auto u = base::net::parseURL(mcp::kavrinoWebsiteURL());
  return u ? u->host : std::string("kavrino");
}

}  // namespace

std::string resolveDiscordClientID() {
  std::string v = base::env::trimmed("KAVRINO_DISCORD_CLIENT_ID");
  return v.empty() ? kDefaultDiscordClientID : v;
}

DiscordPresence* discordPresence() { return gPresence.load(); }
void setDiscordPresence(DiscordPresence* p) { gPresence.store(p); }

base::Status writeDiscordFrame(base::net::UnixStream& s, uint32_t operation, const base::Json& value) {
  std::string payload = value.dump();
  // The 8-byte header is written byte by byte, lowest first, so the host's byte order does not
  // matter. Operation 1 with the 7-byte payload {"a":1} starts 01 00 00 00 07 00 00 00.
  std::string frame(8, '\0');
  for (int i = 0; i < 4; ++i) {
    frame[i] = static_cast<char>((operation >> (8 * i)) & 0xff);
    frame[4 + i] = static_cast<char>((static_cast<uint32_t>(payload.size()) >> (8 * i)) & 0xff);
  }
  frame += payload;
  return s.writeAll(frame);
}

base::Result<std::pair<uint32_t, std::string>> readDiscordFrame(base::net::UnixStream& s) {
  auto head = s.readExact(8);
  if (!head) return base::fail(head.error());
  auto le = [&](int at) {
    uint32_t v = 0;
    // Starts at the highest byte: 01 00 10 00 gives 0x00100001, or 1048577. The unsigned cast
    // keeps bytes from 0x80 up from being sign-extended into the higher bits.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*head)[at + i]);
    return v;
  };
  uint32_t op = le(0), length = le(4);
  // Checked before the payload is read, so an announced length of up to 4 GiB is not acted on. The
  // payload stays unread in the stream, which is then out of step; both callers in this class give
  // the connection up.
  if (length > kMaxFrame) return base::fail(fmt::format("discord frame too large: {} bytes", length));
  auto payload = s.readExact(length);
  if (!payload) return base::fail(payload.error());
  return std::pair{op, std::move(*payload)};
}

std::vector<std::string> discordIPCDirs() {
  std::vector<std::string> bases;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    std::string v = base::env::get(name);
    if (!v.empty()) bases.push_back(v);
  }
  bases.push_back("/tmp");
  std::vector<std::string> dirs;
  // The order is the search order. Repeats are kept: with TMPDIR=/tmp the three /tmp folders
  // appear twice, which costs only a second look.
  for (const auto& b : bases) {
    dirs.push_back(b);
    dirs.push_back(base::joinPath(b, "app/com.discordapp.Discord"));
    dirs.push_back(base::joinPath(b, "snap.discord"));
  }
  return dirs;
}

base::Result<std::shared_ptr<base::net::UnixStream>> dialDiscordIPC(int index) {
  base::Error last("no discord IPC folders");
  for (const auto& dir : discordIPCDirs()) {
    std::string path = base::joinPath(dir, fmt::format("discord-ipc-{}", index));
    // Discord runs as this user. A socket another account made at one of these names (the
    // shared /tmp is among the folders) would take the handshake and every presence.
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this name fails the socket test. When
    // nothing is there, the dial below runs and supplies the error text.
    if (::lstat(path.c_str(), &st) == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())) {
      last = base::Error(fmt::format("dial unix {}: not a socket of this user", path));
      continue;
    }
    auto s = base::net::dialUnix(path, kDialLimit);
    if (s) return s;
    last = s.error();
  }
  return base::fail(last);
}

DiscordPresence::DiscordPresence(std::string clientID) : clientID_(std::move(clientID)) {}

DiscordPresence::~DiscordPresence() {
  // Close has to precede the join: it sets closed_ and wakes the loop, which would otherwise wait
  // on without end.
  Close();
  if (task_.joinable()) task_.join();
}

// Call at most once: assigning a new thread over a joinable task_ would terminate the process.
// startTS_ is set before the thread starts, so the task reads it without the lock.
void DiscordPresence::Start() {
  if (clientID_.empty()) {
    KLOG("[DISCORD] Rich Presence disabled (no client ID configured)");
    return;
  }
  startTS_ = std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().wallNow().time_since_epoch()).count();
  if (auto t = base::startThread("Discord Rich Presence", [this] { loop(); })) {
    task_ = std::move(*t);
  } else {
    base::logThreadStartFailure("[DISCORD]", t.error());
  }
}

// The channel holds one signal. A send that finds it full can be dropped, because the loop rereads
// the current fields after waking and so one signal covers several changes.
void DiscordPresence::wake() { (void)wake_.trySend(1); }

bool DiscordPresence::isConnected() { return connected_ && conn_ != nullptr; }

void DiscordPresence::SetAppAttached(bool attached) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = appAttached_ != attached;
    appAttached_ = attached;
  }
  if (!changed) return;
  // Done here as well as by the loop, because the task may be blocked reading from Discord, where
  // a wake does not reach it; shutting the stream down ends that read. The lock is released first,
  // since disconnect takes mu_ itself.
  if (!attached) disconnect();
  wake();
}

void DiscordPresence::SetEnabled(bool enabled) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = enabled_ != enabled;
    enabled_ = enabled;
  }
  // Here the loop does the disconnecting, once it sees the flag.
  if (changed) wake();
}

void DiscordPresence::SetModel(const std::string& label) {
  std::string trimmed = base::trimSpaceCopy(label);
  bool changed;
  {
    std::lock_guard lock(mu_);
    // Compared after trimming, so "  Claude Haiku " following "Claude Haiku" is no change. An
    // empty label takes the model out of the activity.
    changed = model_ != trimmed;
    model_ = trimmed;
  }
  if (changed) wake();
}

void DiscordPresence::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before disconnect runs. connect() tests closed_ and stores pending_ under the same lock,
    // so it either sees the flag and gives up or has left a stream that disconnect can shut down.
    closed_ = true;
  }
  wake();
  disconnect();
}

base::Json DiscordPresence::activity() {
  std::string model;
  {
    std::lock_guard lock(mu_);
    model = model_;
  }
  base::Json a = base::Json::object();
  a["details"] = "Building in Roblox Studio";
  if (!model.empty()) a["state"] = "with " + model;
  base::Json assets = base::Json::object();
  assets["large_image"] = "kavrino_logo";
  assets["large_text"] = largeText();
  if (!model.empty()) assets["small_text"] = model;
  a["assets"] = assets;
  // Before Start the time is still 0 and the field is left out.
  if (startTS_ > 0) a["timestamps"] = base::Json{{"start", startTS_}};
  a["instance"] = false;
  return a;
}

void DiscordPresence::disconnect() {
  std::shared_ptr<base::net::UnixStream> conn;
  {
    std::lock_guard lock(mu_);
    // Only shut down, not reset: the connect() that stored it clears it on its way out.
    if (pending_) pending_->shutdown();
    // Moved out under the lock, so when two threads disconnect at once, one gets the stream and
    // logs. A flush still reading holds its own reference, which keeps the object alive.
    conn = std::move(conn_);
    conn_.reset();
    connected_ = false;
    // Forgetting the last send lets the next connection send at once, even if the activity is
    // unchanged.
    lastSent_.clear();
    lastSentAt_.reset();
  }
  if (conn) {
    conn->shutdown();
    KLOG("[DISCORD] Rich Presence disconnected");
  }
}

base::Status DiscordPresence::connect() {
  std::shared_ptr<base::net::UnixStream> conn;
  base::Error last("no discord IPC socket");
  // The index is the outer loop: index 0 is tried in each folder before index 1 in the first. If
  // all ten fail, the error returned is that of index 9.
  for (int i = 0; i < 10 && !conn; ++i) {
    auto s = dialDiscordIPC(i);
    if (s) conn = *s;
    else last = s.error();
  }
  if (!conn) return base::fail(last);
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("closed");
    pending_ = conn;
  }
  // Clears pending_ on each return from here on. After a success conn_ is already set by then, so
  // disconnect finds the stream in one field or the other throughout.
  struct ClearPending {
    DiscordPresence* p;
    ~ClearPending() {
      std::lock_guard lock(p->mu_);
      p->pending_.reset();
    }
  } clearPending{this};
  base::Json hello = {{"v", 1}, {"client_id", clientID_}};
  if (auto s = writeDiscordFrame(*conn, kOpHandshake, hello); !s) return base::fail(base::wrap(s.error(), "discord handshake write"));
  auto frame = readDiscordFrame(*conn);
  if (!frame) return base::fail(base::wrap(frame.error(), "discord handshake read"));
  discordResponse r = decodeResponse(frame->second);
  // A refusal can come as a close frame, an error event in either case of letters, or a nonzero
  // code; one of them is enough.
  if (frame->first == kOpClose || base::equalFoldAscii(r.evt, "ERROR") || r.code != 0) {
    return base::fail(fmt::format("discord handshake rejected (code={} evt={} msg={})", r.code, base::goQuote(r.evt),
                                  base::goQuote(r.message)));
  }
  KLOG("[DISCORD] handshake OK (op={} cmd={} evt={})", frame->first, base::goQuote(r.cmd), base::goQuote(r.evt));
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
    connected_ = true;
    // Cleared here too, because a flush that was finishing while disconnect ran may have stored
    // its text afterwards. Left in place, it would hold back the first send on this connection.
    lastSent_.clear();
    lastSentAt_.reset();
  }
  KLOG("[DISCORD] Rich Presence connected");
  return {};
}

std::optional<std::chrono::milliseconds> DiscordPresence::flush() {
  // The serialized activity doubles as the change test: equal text means nothing to send.
  base::Json act = activity();
  std::string text = act.dump();
  std::shared_ptr<base::net::UnixStream> conn;
  {
    std::lock_guard lock(mu_);
    if (!isConnected()) return std::nullopt;
    if (text == lastSent_) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (lastSentAt_ && now - *lastSentAt_ < kMinSendInterval) {
      // With the last send 500 ms ago this returns 1500 ms. Rounding up keeps the task from waking
      // a fraction of a millisecond early and having to wait again.
      return std::chrono::ceil<std::chrono::milliseconds>(kMinSendInterval - (now - *lastSentAt_));
    }
    conn = conn_;
  }
  base::Json command = {{"cmd", "SET_ACTIVITY"},
                        {"args", {{"pid", static_cast<int64_t>(::getpid())}, {"activity", act}}},
                        {"nonce", newNonce()}};
  KLOG("[DISCORD] sending presence: details={} state={} image={}", base::goQuote(act.value("details", "")),
       base::goQuote(act.value("state", "")), base::goQuote(act["assets"].value("large_image", "")));
  if (auto s = writeDiscordFrame(*conn, kOpFrame, command); !s) {
    KLOG("[DISCORD] activity write failed: {}", s.error().text());
    // The connection is dropped before waiting, so the next round of the loop dials anew.
    disconnect();
    return kRetryWait;
  }
  auto frame = readDiscordFrame(*conn);
  if (!frame) {
    KLOG("[DISCORD] activity response read failed: {}", frame.error().text());
    disconnect();
    return kRetryWait;
  }
  discordResponse r = decodeResponse(frame->second);
  if (frame->first == kOpClose) {
    KLOG("[DISCORD] connection closed by Discord (code={} msg={})", r.code, base::goQuote(r.message));
    disconnect();
    return kRetryWait;
  }
  if (base::equalFoldAscii(r.evt, "ERROR") || r.code != 0) {
    KLOG("[DISCORD] activity rejected (code={} msg={})", r.code, base::goQuote(r.message));
  } else {
    KLOG("[DISCORD] activity accepted by Discord");
  }
  std::lock_guard lock(mu_);
  // Recorded even when Discord rejected the activity: the same text is not sent again until it
  // changes or the connection is renewed.
  lastSent_ = text;
  lastSentAt_ = std::chrono::steady_clock::now();
  return std::nullopt;
}

void DiscordPresence::loop() {
  for (;;) {
    // One snapshot under the lock decides the whole round. A change made after it leaves a signal
    // in wake_, so the wait at the end of the round returns at once.
    bool closed, wanted, connected;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      wanted = !closed_ && enabled_ && appAttached_;
      connected = isConnected();
    }
    if (closed) break;
    if (!wanted) {
      disconnect();
      (void)wake_.receive();
      continue;
    }
    if (!connected) {
      if (auto s = connect(); !s) {
        // A missing client fails the same way on each retry; only a different text is logged.
        // Success clears the memory, so the same failure is logged again after a lost connection.
        if (s.error().text() != lastConnectErr_) {
          lastConnectErr_ = s.error().text();
          KLOG("[DISCORD] connect attempt failed: {}", lastConnectErr_);
        }
        (void)wake_.receiveFor(kRetryWait);
        continue;
      }
      lastConnectErr_.clear();
    }
    auto wait = flush();
    if (wait) {
      (void)wake_.receiveFor(*wait);
    } else {
      (void)wake_.receive();
    }
  }
  // Catches a connection that connect() stored after Close had already run its own disconnect.
  disconnect();
}

}  // namespace kavrino::server
