#include "runtimes/codex_fs_errors.h"

#include <re2/re2.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace kavrino::runtimes {

namespace {

// Path characters: all but white space, quotes, the backtick and : , ; ( ) < > [ ] |.
#define KPATH R"([^\s"'`:,;()<>\[\]|])"
#define KPATH_NOSEP R"([^\s"'`:,;()<>\[\]|/\\])"
#define KPATH_NOBS R"([^\s"'`:,;()<>\[\]|\\])"
#define KPATH_NOSLASH R"([^\s"'`:,;()<>\[\]|/])"

struct Mask {
  Mask(const char* pattern, const char* replacement) : re(pattern), with(replacement) {}
  RE2 re;
  const char* with;
};

const std::vector<std::unique_ptr<Mask>>& masks() {
  static const auto* m = [] {
    auto* v = new std::vector<std::unique_ptr<Mask>>();
    auto add = [&](const char* re, const char* with) { v->push_back(std::make_unique<Mask>(re, with)); };
    add(R"(`[^`]*`)", "`<value>`");
    add(R"("[^"]*")", "\"<value>\"");
    add(R"('[^'\n]*')", "'<value>'");
    add(R"((?:\\\\\?\\)?[A-Za-z]:[/\\])" KPATH "*(?: " KPATH_NOSEP "*[/\\\\]" KPATH "*)*", "<path>");
    add(R"(\\\\)" KPATH_NOBS R"(+\\)" KPATH "*(?: " KPATH_NOSEP R"(*\\)" KPATH "*)*", "<path>");
    add(R"((^|[\s"'(=\[,:])~?/)" KPATH "*(?: " KPATH_NOSLASH "*/" KPATH "*)*", "\\1<path>");
    return v;
  }();
  return *m;
}

}  // namespace

base::Error codexRecoveryFixedError(std::string text) {
  return base::Error(std::move(text), std::string(kCodexRecoveryFixedKind));
}

std::string sanitizeCodexEngineGenericForLog(std::string_view text) {
  std::string out(text);
  for (const auto& m : masks()) RE2::GlobalReplace(&out, m->re, m->with);
  return out;
}

std::string codexFSErrClassForLog(const base::Error* err) {
  if (err == nullptr) return "none";
  for (const base::Error* e = err; e != nullptr; e = e->cause())
    if (e->kind() == kCodexRecoveryFixedKind) return e->text();
  std::string cls = "other";
  switch (int n = err->sysErrno()) {
    case 0: break;
    case EACCES:
    case EPERM: cls = "permission"; break;
    case ENOENT: cls = "not_exist"; break;
    case EEXIST:
    case ENOTEMPTY: cls = "exist"; break;
    case EINVAL: cls = "invalid"; break;
    default: cls = "errno_" + std::to_string(n);
  }
  // The operation is the first word of the failed system call's own text ("open <path>:
  // <reason>"); the path after it never reaches the result.
  std::string_view op;
  for (const base::Error* e = err; e != nullptr; e = e->cause()) {
    if (e->sysErrno() == 0) break;
    if (e->cause() != nullptr && e->cause()->sysErrno() != 0) continue;
    std::string_view m = e->message();
    op = m.substr(0, std::min(m.find(' '), m.find(':')));
  }
  if (op.empty()) return "class=" + cls;
  return "op=" + sanitizeCodexEngineGenericForLog(op) + " class=" + cls;
}

}  // namespace kavrino::runtimes
