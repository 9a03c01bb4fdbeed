// Discord Rich Presence over the Discord desktop client's local IPC socket. One task does
// every dial, handshake, send and read: it idles while the desktop application is away or
// the user switched presence off, dials every 12 s while wanted and not connected (a
// missing client is logged once per distinct error), and once connected sends the
// activity on each change, no sooner than 2 s after the previous send. The setters only
// change fields and wake the task; they never block on the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/unix_socket.h"
#include "base/sync.h"

namespace kavrino::server {

class DiscordPresence {
 public:
  explicit DiscordPresence(std::string clientID);
  // Closes and waits for the task.
  ~DiscordPresence();

  void Start();
  void SetAppAttached(bool attached);
  void SetEnabled(bool enabled);
  void SetModel(const std::string& label);
  void Close();

  // The activity record for the current model, as sent.
  base::Json activity();

 private:
  void loop();
  base::Status connect();
  // How long to wait before looking again; nullopt means until woken.
  std::optional<std::chrono::milliseconds> flush();
  void disconnect();
  void wake();
  bool isConnected();  // caller holds mu_

  const std::string clientID_;
  int64_t startTS_ = 0;
  std::mutex mu_;
  bool enabled_ = true;                          // guarded by mu_
  bool appAttached_ = false;                     // guarded by mu_
  std::string model_;                            // guarded by mu_
  std::shared_ptr<base::net::UnixStream> conn_;  // guarded by mu_
  // The connection still in its handshake, so that Close can end a wait for Discord.
  std::shared_ptr<base::net::UnixStream> pending_;  // guarded by mu_
  bool connected_ = false;                       // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  std::string lastSent_;                         // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> lastSentAt_;  // guarded by mu_
  std::string lastConnectErr_;                   // presence task only
  base::Channel<int> wake_{1};
  std::thread task_;
};

// KAVRINO_DISCORD_CLIENT_ID, trimmed, else the product's own Discord application.
std::string resolveDiscordClientID();

// One IPC frame: little-endian operation and length, then the JSON payload.
base::Status writeDiscordFrame(base::net::UnixStream& s, uint32_t operation, const base::Json& value);
base::Result<std::pair<uint32_t, std::string>> readDiscordFrame(base::net::UnixStream& s);

// XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP (each when set) and /tmp, each itself and with
// "app/com.discordapp.Discord" and "snap.discord" below it.
std::vector<std::string> discordIPCDirs();
base::Result<std::shared_ptr<base::net::UnixStream>> dialDiscordIPC(int index);

// The process's presence, or nullptr where none runs (the subcommands).
DiscordPresence* discordPresence();
void setDiscordPresence(DiscordPresence* p);

}  // namespace kavrino::server
