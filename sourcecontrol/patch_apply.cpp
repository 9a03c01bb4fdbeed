#include "sourcecontrol/patch_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/harness/fs_requests.h"
#include "sourcecontrol/harness_diff.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_io.h"
#include "sourcecontrol/mirror_places.h"
#include "sourcecontrol/patch_gate.h"
#include "sourcecontrol/patch_grammar.h"
#include "sourcecontrol/script_moves.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {
namespace {

std::string tempRoot() { return base::cleanPath(base::tempDir()); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool isLinkAt(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Whether reaching path from root passes a symbolic link: the agent's sandbox may write
// the temporary folder, and the server, outside it, must not write through a link it
// planted. Folders are opened one by one without following links; a missing element
// ends the walk (the writer creates it the same way).
bool passesLinkBelow(const std::string& root, const std::string& path) {
  if (path.size() <= root.size()) return false;
  std::vector<std::string_view> parts = base::split(std::string_view(path).substr(root.size() + 1), '/');
  Fd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name(parts[i]);
    if (i + 1 == parts.size()) return isLinkAt(dir.fd, name);
    int next = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return isLinkAt(dir.fd, name);
    ::close(dir.fd);
    dir.fd = next;
  }
  return false;
}

// Creates the missing folders of path's folder below root without following links.
base::Status makeFoldersBelow(const std::string& root, const std::string& path) {
  std::string folder = base::dirName(path);
  if (folder.size() <= root.size()) return {};
  Fd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return base::fail(base::errnoError("open " + root, errno));
  for (std::string_view part : base::split(std::string_view(folder).substr(root.size() + 1), '/')) {
    std::string name(part);
    if (::mkdirat(dir.fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::fail(base::errnoError("mkdir " + name, errno));
    }
    int next = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::fail(base::errnoError("open folder " + name, errno));
    ::close(dir.fd);
    dir.fd = next;
  }
  return {};
}

base::Error outsideMirror(const std::string& path) {
  return base::Error(fmt::format("path {} is outside the local script mirror", base::goQuote(path)));
}

struct PendingWrite {
  std::string realPath;
  std::string content;
  std::string previous;
  bool existed = false;
  std::string summaryLine;
  std::optional<codexMirrorAdoption> adopt;
};

std::string joinLines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

base::Error noOpError(const std::string& path) {
  base::Error e(fmt::format(
      "apply_patch changed nothing: the removed and added lines for {} are identical, so the file already contains "
      "that text. Do not re-apply this patch. If the edit you intended is already in place, stop editing and report "
      "the outcome to the user; otherwise write the actually-different lines.",
      path));
  e.withDetail(std::make_shared<codexApplyPatchNoOpError>(codexApplyPatchNoOpError{path}));
  return e;
}

}  // namespace

base::Result<std::string> readCodexMirrorFileNoFollow(const std::string& path) {
  std::string root = tempRoot();
  std::string clean = base::cleanPath(path);
  if (!base::startsWith(clean, root + "/")) return base::fail(outsideMirror(path));
  auto fd = base::openRegularBeneath(root, std::string_view(clean).substr(root.size() + 1));
  if (!fd) return base::fail(fd.error());
  return readAllAndClose(*fd, path);
}

std::string codexApplyPatchMirrorRelative(std::string_view path) {
  std::string p = base::replaceAll(base::trimSpace(path), "\\", "/");
  while (base::startsWith(p, "./")) p.erase(0, 2);
  if (base::startsWith(base::toLowerAscii(p), "src/")) return p;
  return "";
}

base::Result<std::string> codexResolveRelativeMirrorPath(const std::string& sessionID, const std::string& rel) {
  std::string clean = base::cleanPath(rel);
  for (std::string_view part : base::split(clean, '/')) {
    if (part == "..") {
      return base::fail(fmt::format("path {} leaves the local script mirror", base::goQuote(rel)));
    }
  }
  std::vector<std::string> roots;
  if (!sessionID.empty()) {
    for (const auto& [scriptPath, m] : scriptMappingsForSession(sessionID)) {
      std::string root = codexMirrorRootOf(scriptPath, m);
      if (root.empty()) continue;
      if (base::joinPath(root, clean) == base::cleanPath(m.LocalPath)) return m.LocalPath;
      bool known = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return base::equalFoldAscii(r, root); });
      if (!known) roots.push_back(root);
    }
  }
  std::sort(roots.begin(), roots.end());
  for (const auto& root : roots) {
    std::string candidate = base::joinPath(root, clean);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  if (roots.size() == 1) return base::joinPath(roots[0], clean);
  return base::fail(fmt::format(
      "could not tell which script mirror {} belongs to: patch the full Local file path that "
      "kavrino_sourcecontrol_requestscript or createscript returned",
      base::goQuote(rel)));
}

base::Result<std::string> codexApplyPatchLocalPathForSession(const std::string& sessionID, const std::string& pathIn) {
  std::string path = pathIn;
  if (std::string rel = codexApplyPatchMirrorRelative(path); !rel.empty()) {
    auto resolved = codexResolveRelativeMirrorPath(sessionID, rel);
    if (!resolved) return resolved;
    path = *resolved;
  }
  std::string root = tempRoot();
  // A real path below the temporary folder stays as it is; the harness resolver would
  // take a missing one for a virtual "/tmp" path and nest it a second time.
  std::string cleaned = base::cleanPath(base::trimSpace(path));
  auto real = base::startsWith(cleaned, root + "/") ? base::Result<std::string>(cleaned)
                                                     : harness::ResolvePath(root, path);
  if (!real) return real;
  if (*real != root && !base::startsWith(*real, root + "/")) return base::fail(outsideMirror(path));
  if (passesLinkBelow(root, *real)) return base::fail(outsideMirror(path));
  return real;
}

codexApplyPatchOutcome applyCodexPatchToLocalMirrorForSession(const std::string& sessionID, std::string_view patchText) {
  codexApplyPatchOutcome out;
  auto ops = parseCodexFreeformPatch(patchText);
  if (!ops) {
    out.error = ops.error();
    return out;
  }
  std::vector<PendingWrite> plan;
  for (const codexPatchFileOp& op : *ops) {
    auto file = codexApplyPatchLocalPathForSession(sessionID, op.Path);
    if (!file) {
      out.error = file.error();
      return out;
    }
    PendingWrite w;
    w.realPath = *file;
    if (op.Kind == "delete") {
      out.error = base::Error("deleting files is not supported here — use the source-control tools to remove scripts");
      return out;
    }
    if (op.Kind == "add") {
      if (auto current = readCodexMirrorFileNoFollow(*file)) {
        w.previous = std::move(*current);
        w.existed = true;
      }
      auto gate = codexMirrorPatchGate(sessionID, *file, op.Path, w.previous, w.existed);
      if (!gate) {
        out.error = gate.error();
        return out;
      }
      w.content = op.AddContent;
      w.summaryLine = fmt::format("Added {}: +{} lines", op.Path, op.AddedLines) + gate->note;
      w.adopt = std::move(gate->adoption);
      plan.push_back(std::move(w));
      continue;
    }
    auto current = readCodexMirrorFileNoFollow(*file);
    if (!current) {
      std::string hint = movedScriptLocalFileHint(sessionID, *file);
      out.error = base::Error(
          hint.empty()
              ? fmt::format("could not read {}: {} (patch the full Local file path that "
                            "kavrino_sourcecontrol_requestscript returned)",
                            op.Path, current.error().text())
              : fmt::format("could not read {}: {} ({})", op.Path, current.error().text(), hint));
      return out;
    }
    auto applied = applyCodexPatchHunks(*current, op.Hunks, op.Path);
    if (!applied) {
      out.error = applied.error();
      return out;
    }
    if (applied->text == *current) {
      out.error = noOpError(op.Path);
      return out;
    }
    auto gate = codexMirrorPatchGate(sessionID, *file, op.Path, *current, true);
    if (!gate) {
      out.error = gate.error();
      return out;
    }
    w.previous = std::move(*current);
    w.existed = true;
    w.content = std::move(applied->text);
    w.summaryLine = fmt::format("Patched {}: +{}/-{} lines", op.Path, applied->added, applied->removed) + gate->note;
    w.adopt = std::move(gate->adoption);
    plan.push_back(std::move(w));
  }

  std::string root = tempRoot();
  std::vector<std::string> lines;
  for (PendingWrite& w : plan) {
    std::string name = base::baseName(w.realPath);
    if (auto s = makeFoldersBelow(root, w.realPath); !s) {
      out.summary = joinLines(lines, "\n");
      out.error = base::Error(
          fmt::format("could not create directory for {} (that file is untouched): {}", name, s.error().text()));
      return out;
    }
    if (w.existed && codexApplyPatchSameContent(w.content, w.previous)) {
      lines.push_back("Unchanged " + w.summaryLine);
      continue;
    }
    // Atomic and without following links: a failed write leaves the old text.
    base::AtomicWriteOptions opts;
    opts.mode = 0644;
    if (auto s = base::atomicWriteFileBelow(root, w.realPath, w.content, opts, 0755); !s) {
      out.summary = joinLines(lines, "\n");
      out.changed = true;
      out.error = base::Error(fmt::format(
          "could not write {} (that file may be unchanged, truncated, or partially written): {}", name,
          s.error().text()));
      return out;
    }
    lines.push_back(w.summaryLine);
    applyMirrorAdoption(w.adopt, sessionID);
    emitHarnessScriptWriteDiff(w.realPath, w.previous);
    codexNoteMirrorPlaceOfLocalPath(sessionID, w.realPath);
    out.changed = true;
  }
  out.summary = joinLines(lines, "\n");
  return out;
}

std::string codexApplyPatchFailure(std::string_view errText) {
  std::string_view e = base::trimSpace(errText);
  return fmt::format(
      "apply_patch could not apply cleanly: {}. Read the Local file as it is now (for example with the Read command "
      "requestscript gave you) and retry with context that matches it exactly. If your earlier edits are already in "
      "it, do not re-apply them: save them with kavrino_sourcecontrol_commitscript. Call "
      "kavrino_sourcecontrol_requestscript only if the Local file is missing.",
      e.empty() ? std::string_view("unknown error") : e);
}

std::pair<std::vector<std::string>, std::vector<std::string>> codexApplyPatchSplitSummary(std::string_view summary) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (std::string_view raw : base::split(summary, '\n')) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty()) continue;
    if (base::startsWith(line, "Unchanged ")) {
      out.second.emplace_back(line.substr(10));
    } else {
      out.first.emplace_back(line);
    }
  }
  return out;
}

std::string codexApplyPatchPartialFailure(std::string_view summary, std::string_view errText) {
  auto [completed, unchanged] = codexApplyPatchSplitSummary(summary);
  std::string out = "apply_patch failed part-way and was NOT rolled back.";
  out += completed.empty() ? " No write is known to have completed." : " Completed writes: " + joinLines(completed, "; ");
  if (!unchanged.empty()) out += " Unchanged targets: " + joinLines(unchanged, "; ");
  out += " Failure: ";
  out += base::trimSpace(errText);
  out +=
      ". Read every Local file named above as it is now before sending another patch; do not re-send hunks for the "
      "completed writes, and do not reload them from Studio (that would discard the completed writes).";
  return out;
}

}  // namespace kavrino::sourcecontrol
