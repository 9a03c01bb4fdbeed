// Recovery homes: private Codex home folders in <userdata>/codex-config-recovery that a
// credits chat runs in while the user's own config.toml is confirmed broken. A home holds
// only what the engine creates itself plus five links to the user's history folders, so
// the app-server starts on its defaults and the chats' history stays in the user's home.
//
// Across processes: a process using home-N keeps home-N.in-use open with a shared flock;
// pruning needs the exclusive one; home-N.start serialises app-server starts on a home.
// Removal walks with folder descriptors and follows no link, so the user's folders behind
// the links are never touched.
//
// Threading: any task. One lock guards this process's holds and pins; the session
// registry is always visited before that lock is taken, never inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrino::runtimes {

inline const std::vector<std::string> codexRecoveryLinkedDirs = {"sessions", "archived_sessions", "thread-writer-locks",
                                                                 "generated_images", "shell_snapshots"};
inline constexpr int64_t kCodexRecoveryHomeMaxBytes = 256LL << 20;

std::string codexConfigRecoveryRoot();
bool isCodexConfigRecoveryHome(const std::string& path);
// A verified home this process holds and has pinned once, or an error.
base::Result<std::string> prepareCodexConfigRecoveryHome();
std::vector<std::string> listCodexConfigRecoveryHomes(const std::string& root);
base::Status verifyCodexConfigRecoveryHome(const std::string& home, const std::string& userCodexHome);
base::Status codexConfigRecoveryEntryAllowed(const std::string& home, const std::string& name);
// Sizes of the home's own regular files; links are never entered.
int64_t codexConfigRecoveryHomeOwnBytes(const std::string& home);
bool sameCodexDirTarget(const std::string& a, const std::string& b);
base::Status linkCodexRecoveryEntry(const std::string& target, const std::string& link);
base::Result<std::string> readCodexDirLink(const std::string& path);
base::Status removeCodexDirLink(const std::string& path);

bool holdCodexConfigRecoveryHome(const std::string& home);
bool codexSameOpenFile(int fd, const std::string& path);
void pinCodexConfigRecoveryHome(const std::string& home);
void unpinCodexConfigRecoveryHome(const std::string& home);
void dropCodexConfigRecoveryHoldIfUnused(const std::string& home);
void releaseUnusedCodexConfigRecoveryHolds(const std::string& keep);
std::set<std::string> codexConfigRecoveryHomesInUseBySessions();
// Serialises app-server starts on the home (in this process and, for up to 30 s, across
// processes). The returned unlock runs once however often it is called.
std::function<void()> lockCodexRecoveryHomeStart(const std::string& home);

// Keeps the two newest homes and every home someone uses; removes the rest.
void pruneCodexConfigRecoveryHomes(const std::string& root);
void pruneCodexConfigRecoveryHome(const std::string& home);
void removeCodexConfigRecoveryLockFile(const std::string& path);
base::Status removeCodexConfigRecoveryHome(const std::string& home);
base::Status removeCodexTreeNoFollow(const std::string& dir, int depth);

// Whether this process holds or pins the home (tests).
bool codexConfigRecoveryHomeHeldForTesting(const std::string& home);
int codexConfigRecoveryHomePinsForTesting(const std::string& home);
// Lets go of every hold and pin (tests).
void resetCodexConfigRecoveryHomesForTesting();
// How long a start waits for another process's start file (30 s).
void setCodexRecoveryStartWaitForTesting(std::chrono::nanoseconds wait);

}  // namespace kavrino::runtimes
