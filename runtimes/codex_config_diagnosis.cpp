/*
 * Decides whether the user's own config.toml stops the engine from starting, and remembers that
 * judgement. diagnoseCodexUserConfigFailure takes the path from the engine's error text, checks
 * that it is the user's file, reads the bytes and has validateCodexUserConfig run the Codex
 * executable on a private copy of them. A confirmed refusal, or a file that can't be read, becomes
 * the current verdict. currentCodexConfigVerdict later checks that verdict against the file and
 * drops it once it no longer holds. The verdict and the reported event keys share one mutex, while
 * the slow file and process work runs without it.
 */
#include "runtimes/codex_config_diagnosis.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "feed/context_usage.h"
#include "runtimes/config_reason.h"

namespace kavrino::runtimes {

using namespace std::chrono_literals;

namespace {

std::mutex gVerdictMu;
codexConfigVerdictPtr gVerdict;          // guarded by gVerdictMu
std::set<std::string> gReportedEvents;  // guarded by gVerdictMu
// Held as a plain count so that it can be atomic: a test may change it while another thread starts
// a run.
std::atomic<int64_t> gValidatorTimeoutNs{std::chrono::nanoseconds(15s).count()};

// The validator's output is kept only up to its last MiB: only the last line counts.
constexpr size_t kValidatorOutputKeep = 1 << 20;

// Closes the descriptor when the scope ends, on early returns too. It is the sole owner, so
// nothing else in that scope may close the descriptor.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

std::string lower(std::string_view s) { return base::toLowerAscii(s); }

// The text without a leading \\?\, trimmed and cleaned lexically.
std::string normalizedPath(std::string_view raw) {
  std::string p = base::trimSpaceCopy(raw);
  if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
  // Empty text is returned before cleaning, so sameCodexUserConfigPath can tell that there is no
  // path.
  if (p.empty()) return p;
  return base::cleanPath(p);
}

// Digits too large for an int, such as 99999999999, make stoi throw and give 0, which position()
// treats as unknown.
int toInt(const std::string& digits) {
  try {
    return std::stoi(digits);
  } catch (...) {
    return 0;
  }
}

// Reads at most limit bytes; sets tooLarge when more were there.
base::Result<std::string> readUpTo(int fd, int64_t limit) {
  // An oversized file shows in the length of the result: reading stops after the first chunk that
  // passes the limit, so the text can be up to 64 KiB longer than the limit. The caller has to
  // compare the size.
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("read", errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > limit) return out;
  }
}

// st is null when stat itself failed; size and time then keep their defaults. Setting readErr
// matters later: it makes currentCodexConfigVerdict try to read the file again instead of
// comparing a hash that was never taken.
codexConfigVerdictPtr unreadableVerdict(const std::string& path, const struct stat* st) {
  auto v = std::make_shared<codexConfigVerdict>();
  v->path = path;
  v->reasonClass = "unreadable";
  v->readErr = true;
  v->sum.assign(32, '\0');
  if (st != nullptr) {
    v->size = st->st_size;
    v->modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st->st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st->st_mtim.tv_nsec));
  }
  return setCodexConfigVerdict(v);
}

}  // namespace

std::string codexConfigVerdict::position() const {
  if (line <= 0) return "";
  if (column <= 0) return fmt::format(" at line {}", line);
  return fmt::format(" at line {}, column {}", line, column);
}

// Searches the whole text, while parseCodexEngineConfigFailure looks at the first line alone and
// also needs a config.toml path. True here therefore doesn't promise that the text can be parsed.
bool isCodexEngineConfigLoadError(const base::Error* err) {
  if (err == nullptr) return false;
  std::string t = lower(err->text());
  return t.find("failed to load configuration") != std::string::npos ||
         t.find("failed to read configuration layers") != std::string::npos;
}

std::optional<codexEngineConfigFailure> parseCodexEngineConfigFailure(std::string_view raw) {
  std::string_view text = raw.substr(0, raw.find_first_of("\r\n"));
  std::string low = lower(text);
  for (std::string_view phrase : {"failed to load configuration", "failed to read configuration layers"}) {
    size_t at = low.rfind(phrase);
    // Skips wrappers in front of the last phrase: "thread/start failed: failed to load
    // configuration: ..." is cut by 21 characters. Offsets in the lowered copy fit the original
    // because ASCII lowering keeps the length.
    if (at != std::string::npos && at > 0) {
      text.remove_prefix(at);
      break;
    }
  }
  static const RE2 readRE(
      R"((?i)failed to (?:load configuration|read configuration layers):\s*failed to read config file\s+(.*?config\.toml):\s*(.*)$)");
  static const RE2 loadRE(
      R"((?i)failed to (?:load configuration|read configuration layers):\s*(.*?config\.toml):(\d+):(\d+):\s*(.*)$)");
  re2::StringPiece in(text.data(), text.size());
  std::string path, reason, line, column;
  codexEngineConfigFailure f;
  // Tried before loadRE, which would otherwise take "failed to read config file /h/config.toml" as
  // the path when the reason starts with two numbers, as in ":3:7: ".
  if (RE2::PartialMatch(in, readRE, &path, &reason)) {
    f.path = base::trimSpaceCopy(path);
    f.reason = reason;
    f.readErr = true;
    return f;
  }
  if (RE2::PartialMatch(in, loadRE, &path, &line, &column, &reason)) {
    f.path = base::trimSpaceCopy(path);
    f.line = toInt(line);
    f.column = toInt(column);
    f.reason = reason;
    return f;
  }
  return std::nullopt;
}

// Equal texts are enough even when the file doesn't exist, so a deleted file is still recognised
// by its path. Two empty paths are never the same.
bool sameCodexUserConfigPath(const std::string& a, const std::string& b) {
  std::string na = normalizedPath(a), nb = normalizedPath(b);
  if (!na.empty() && na == nb) return true;
  struct stat sa {}, sb {};
  if (na.empty() || nb.empty() || ::stat(na.c_str(), &sa) != 0 || ::stat(nb.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string codexHomeConfigPath() { return base::joinPath(feed::codexHomeDir(), "config.toml"); }

std::vector<std::string> codexConfigValidateEnv(const std::string& tempDir, const std::string& home) {
  std::vector<std::string> env = {"CODEX_HOME=" + home};
  // HOME and the temporary folders point into the run's own folder, so what the child writes there
  // goes away with it.
  for (const char* name : {"HOME", "USERPROFILE", "TMPDIR", "TEMP", "TMP"}) env.push_back(std::string(name) + "=" + tempDir);
  for (const char* name : {"PATH", "SystemRoot", "SYSTEMROOT", "windir", "ComSpec", "PATHEXT"}) {
    if (auto v = base::env::lookup(name)) env.push_back(std::string(name) + "=" + *v);
  }
  return env;
}

base::Result<codexConfigValidation> validateCodexUserConfig(const std::string& codex, std::string_view data) {
  std::string tmpl = base::joinPath(base::tempDir(), "kavrino-codex-validate-XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // the final name is read from it afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::fail(base::errnoError("mkdtemp", errno));
  const std::string dir = tmpl;
  // Set up as soon as the folder exists, so every later return removes it. The error_code form
  // keeps a failed removal from throwing out of the destructor.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeDir{dir};
  const std::string home = base::joinPath(dir, "home"), cwd = base::joinPath(dir, "cwd");
  for (const auto& d : {home, cwd})
    if (::mkdir(d.c_str(), 0700) != 0) return base::fail(base::errnoError("mkdir", errno));
  const std::string copy = base::joinPath(home, "config.toml");
  {
    // O_EXCL and O_NOFOLLOW make the open fail if something already has this name, so the copy is
    // a new file and not a link's target.
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(base::errnoError("open", errno));
    Closer c{fd};
    if (auto [n, err] = base::writeAllFd(fd, data); err) return base::fail(*err);
  }

  base::SpawnOptions opts;
  opts.path = codex;
  opts.args = {"app-server", "--print-startup-config"};
  opts.dir = cwd;
  opts.env = codexConfigValidateEnv(dir, home);
  // Standard input is empty so the child can't wait for input, and standard error is dropped so
  // its messages don't mix with the JSON on standard output.
  opts.stdinMode = base::Stdio::Null;
  opts.stderrMode = base::Stdio::Null;
  auto spawned = base::Process::spawn(opts);
  if (!spawned) return base::fail(spawned.error());
  base::ProcessPtr child = *spawned;
  std::string output;
  // Standard output is drained on a thread while the main loop watches the time: a child that
  // filled the pipe would block and never exit. The thread writes to output by reference, so it
  // must be joined before output is read or destroyed.
  auto readerStart = base::startThread("the config validator reader", [fd = child->takeStdout(), &output]() {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      output.append(buf, static_cast<size_t>(n));
      // Trimming waits until 2 MiB have gathered and then cuts to 1 MiB, so the costly erase at
      // the front doesn't happen on each read.
      if (output.size() > 2 * kValidatorOutputKeep) output.erase(0, output.size() - kValidatorOutputKeep);
    }
  });
  // Without a reader the child could block on a full pipe, so it is killed and reaped before the
  // error is returned.
  if (!readerStart) {
    (void)child->killTree(SIGKILL);
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return base::fail(readerStart.error());
  }
  std::thread reader = std::move(*readerStart);
  const auto limit = std::chrono::nanoseconds(gValidatorTimeoutNs.load());
  const auto start = base::clock().steadyNow();
  bool timedOut = false;
  // Polls every 20 ms, so a limit of 300 ms is noticed after about 15 polls. The exit is checked
  // before the time, so a child that has just finished is not reported as timed out.
  while (!child->waitFor(20ms)) {
    if (base::clock().steadyNow() - start >= limit) {
      timedOut = true;
      (void)child->killTree(SIGKILL);  // a child already gone counts as done
      (void)child->signal(SIGKILL);
      (void)child->wait();
      break;
    }
  }
  // Needed after a timeout as well, because the thread still refers to output. From here on this
  // thread alone uses it.
  reader.join();
  if (timedOut) return base::fail("validator timed out");
  if (output.size() > kValidatorOutputKeep) output.erase(0, output.size() - kValidatorOutputKeep);

  std::string_view out = base::trimSpace(output);
  // The text was trimmed first; otherwise a closing newline would make the last line empty. The
  // exit status isn't looked at: this line alone decides.
  if (size_t nl = out.rfind('\n'); nl != std::string_view::npos) out.remove_prefix(nl + 1);
  auto parsed = base::parseJson(out);
  if (!parsed || !parsed->is_object()) return base::fail("validator gave no JSON");
  const base::Json& doc = *parsed;
  codexConfigValidation result;
  auto errIt = doc.find("error");
  // A JSON object without an "error" object means that the loader accepted the copy, so refused
  // stays false.
  if (errIt == doc.end() || !errIt->is_object()) return result;
  const base::Json& e = *errIt;
  auto str = [](const base::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto dataIt = e.find("data");
  const base::Json emptyObject = base::Json::object();
  // Binds to a named empty object when "data" is missing, so the lookups below need no special
  // case and nothing is copied.
  const base::Json& d = dataIt != e.end() && dataIt->is_object() ? *dataIt : emptyObject;
  if (str(d, "reason") != "configLoad") return base::fail("validator failed for another reason");
  auto fileIt = d.find("filePath");
  if (fileIt != d.end() && fileIt->is_string()) {
    // Compared with the copy, not the user's path, because the copy is what this run was given. A
    // refusal of /etc/config.toml, for instance, says nothing about the user's bytes.
    if (!sameCodexUserConfigPath(fileIt->get<std::string>(), copy))
      return base::fail("validator refused another config file");
  } else if (str(e, "message").find(copy) == std::string::npos) {
    return base::fail("validator refused another config file");
  }
  auto num = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_number_integer() ? it->get<int>() : 0;
  };
  result.refused = true;
  result.line = num("line");
  result.column = num("column");
  result.reason = str(d, "detail");
  if (result.line > 0)
    if (size_t cut = result.reason.rfind(": "); cut != std::string::npos) result.reason.erase(0, cut + 2);
  return result;
}

// Goes from cheap to costly: the text, then the path, then the file, and the child process last. A
// null result means that the user's file is not blamed, whether because the error is about
// something else, the file is gone or too large, or the run didn't confirm it.
codexConfigVerdictPtr diagnoseCodexUserConfigFailure(const base::Error* err, const std::string& codex) {
  if (err == nullptr) return nullptr;
  auto failure = parseCodexEngineConfigFailure(err->text());
  if (!failure) return nullptr;
  const std::string path = codexHomeConfigPath();
  if (!sameCodexUserConfigPath(failure->path, path)) return nullptr;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return nullptr;
    return unreadableVerdict(path, nullptr);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The file can vanish between stat and open, so ENOENT is checked again here.
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    return unreadableVerdict(path, &st);
  }
  // The lambda closes the descriptor before the validator starts. A folder in the file's place
  // opens without error but fails at the read, which leads to the unreadable verdict below.
  auto data = [&] {
    Closer c{fd};
    return readUpTo(fd, kCodexUserConfigLimit);
  }();
  if (!data) return unreadableVerdict(path, &st);
  if (static_cast<int64_t>(data->size()) > kCodexUserConfigLimit) {
    KLOG("[CODEX][CONFIG] user config larger than {} bytes; not recovered", kCodexUserConfigLimit);
    return nullptr;
  }
  // The child gets the bytes already read, and the hash below is taken from the same bytes, so the
  // verdict describes exactly what was judged even if the file changes during the run.
  auto run = validateCodexUserConfig(codex, *data);
  if (!run || !run->refused) {
    KLOG("[CODEX][CONFIG] user config not confirmed broken by the engine (refused={} err={})",
         run.has_value() && run->refused, !run.has_value());
    return nullptr;
  }
  auto v = std::make_shared<codexConfigVerdict>();
  v->path = path;
  v->size = st.st_size;
  v->modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  v->sum = base::sha256(*data);
  v->line = run->line;
  v->column = run->column;
  // A NUL byte decides the class before the engine's reason is considered.
  v->reasonClass = data->find('\0') != std::string::npos ? "encoding" : classifyCodexConfigReason(run->reason, false);
  return setCodexConfigVerdict(v);
}

// Replaces an earlier verdict, and null simply clears it. The log line is written after the lock
// is released, and v is handed back so callers can return it directly.
codexConfigVerdictPtr setCodexConfigVerdict(codexConfigVerdictPtr v) {
  {
    std::lock_guard lock(gVerdictMu);
    gVerdict = v;
  }
  if (v) KLOG("[CODEX][CONFIG] Codex can't load the user's config.toml (class={} line={} col={})", v->reasonClass,
              v->line, v->column);
  return v;
}

codexConfigVerdictPtr peekCodexConfigVerdict() {
  std::lock_guard lock(gVerdictMu);
  return gVerdict;
}

// Hashes in 1 MiB pieces instead of loading the file. Passing the size limit ends it early, since
// a file that large never gets a hashed verdict from diagnoseCodexUserConfigFailure.
bool codexConfigSumMatches(const codexConfigVerdict& v) {
  int fd = ::open(v.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Closer c{fd};
  base::Sha256Stream sha;
  int64_t total = 0;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += n;
    if (total > kCodexUserConfigLimit) return false;
    sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return total == v.size && sha.finish() == v.sum;
}

// Works on its own reference, taken under the lock, and checks the file without the lock. A newer
// verdict may be set meanwhile, so dropping goes through clearCodexConfigVerdict, which leaves a
// different verdict alone.
codexConfigVerdictPtr currentCodexConfigVerdict() {
  codexConfigVerdictPtr v = peekCodexConfigVerdict();
  if (!v) return nullptr;
  if (!sameCodexUserConfigPath(v->path, codexHomeConfigPath())) {
    clearCodexConfigVerdict(v);
    return nullptr;
  }
  bool holds = false;
  if (v->readErr) {
    int fd = ::open(v->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file ends the verdict; another open error, such as a denied permission, keeps
      // it.
      holds = errno != ENOENT;
    } else {
      Closer c{fd};
      char one;
      ssize_t n;
      do n = ::read(fd, &one, 1);
      while (n < 0 && errno == EINTR);
      // One byte is enough to test reading. An empty file gives 0, which counts as readable and
      // drops the verdict.
      holds = n < 0;
    }
  } else {
    struct stat st {};
    // The file type and size are compared first, so the hash is computed only when they still
    // match.
    holds = ::stat(v->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == v->size &&
            codexConfigSumMatches(*v);
  }
  if (holds) return v;
  clearCodexConfigVerdict(v);
  KLOG("[CODEX][CONFIG] the user's config.toml changed; using it again");
  return nullptr;
}

void clearCodexConfigVerdict(const codexConfigVerdictPtr& v) {
  std::lock_guard lock(gVerdictMu);
  if (gVerdict == v) gVerdict.reset();
}

bool markCodexConfigEventReported(const std::string& key) {
  std::lock_guard lock(gVerdictMu);
  // insert reports true for a new key. Keys stay after the verdict is cleared, so an event is
  // reported once per process unless a test resets the set.
  return gReportedEvents.insert(key).second;
}

void setCodexValidatorTimeoutForTesting(std::chrono::nanoseconds limit) { gValidatorTimeoutNs = limit.count(); }

void resetCodexConfigDiagnosisForTesting() {
  std::lock_guard lock(gVerdictMu);
  gVerdict.reset();
  gReportedEvents.clear();
}

}  // namespace kavrino::runtimes
