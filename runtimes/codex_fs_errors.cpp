#include "runtimes/codex_fs_errors.h"

#include <re2/re2.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex_replace.h"
#include "base/utf8.h"

namespace kavrino::runtimes {

namespace {

// Path characters: all but white space, quotes, the backtick and : , ; ( ) < > [ ] |.
#define KPATH R"([^\s"'`:,;()<>\[\]|])"
#define KPATH_NOSEP R"([^\s"'`:,;()<>\[\]|/\\])"
#define KPATH_NOBS R"([^\s"'`:,;()<>\[\]|\\])"
#define KPATH_NOSLASH R"([^\s"'`:,;()<>\[\]|/])"

struct Mask {
  Mask(const std::string& pattern, const char* replacement) : re(pattern), with(replacement) {}
  RE2 re;
  const char* with;
};

// The quoted values: `...`, "..." and '...' without a line break, in this order.
struct QuoteMask {
  char quote;
  bool endsAtLineBreak;
  const char* with;
};
constexpr QuoteMask kQuoteMasks[] = {{'`', false, "`<value>`"}, {'"', false, "\"<value>\""}, {'\'', true, "'<value>'"}};

// The same masks as the regular expressions quote [^quote]* quote (or [^quote\n]*
// quote), for texts that are not valid UTF-8: there a negated class does not take every
// byte but the quote.
const std::vector<std::unique_ptr<Mask>>& quoteMaskPatterns() {
  static const auto* m = new std::vector<std::unique_ptr<Mask>>([] {
    std::vector<std::unique_ptr<Mask>> v;
    for (const auto& q : kQuoteMasks) {
      const std::string quote(1, q.quote);
      v.push_back(std::make_unique<Mask>(quote + "[^" + quote + (q.endsAtLineBreak ? "\\n" : "") + "]*" + quote, q.with));
    }
    return v;
  }());
  return *m;
}

// What the mask's pattern replaces in valid UTF-8, found with plain searches: a regular
// expression search per match made these three masks most of the sanitiser's time on a
// long line. out is overwritten only when something was masked; returns whether it was.
bool maskQuotedInto(std::string_view text, const QuoteMask& mask, std::string& out) {
  const char stops[] = {mask.quote, '\n'};
  const std::string_view stopChars(stops, sizeof stops);
  size_t copied = 0;
  bool any = false;
  for (size_t open = text.find(mask.quote); open != std::string_view::npos;) {
    const size_t close =
        mask.endsAtLineBreak ? text.find_first_of(stopChars, open + 1) : text.find(mask.quote, open + 1);
    if (close == std::string_view::npos) break;
    if (text[close] != mask.quote) {  // a line break first: no value starts at this quote
      open = text.find(mask.quote, open + 1);
      continue;
    }
    if (!any) {
      any = true;
      out.clear();
      if (out.capacity() < text.size()) out.reserve(text.size() + text.size() / 8 + 16);
    }
    out.append(text.substr(copied, open - copied));
    out.append(mask.with);
    copied = close + 1;
    open = text.find(mask.quote, copied);
  }
  if (any) out.append(text.substr(copied));
  return any;
}

// The path masks, after the quoted values.
const std::vector<std::unique_ptr<Mask>>& masks() {
  static const auto* m = [] {
    auto* v = new std::vector<std::unique_ptr<Mask>>();
    auto add = [&](const char* re, const char* with) { v->push_back(std::make_unique<Mask>(re, with)); };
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
  // Each pass reads the last result and writes into the other of two buffers: the one
  // returned, and one this thread keeps from call to call. A long text then takes fresh
  // memory once, for the result, instead of for a copy and for every other pass: on a
  // megabyte line the first touches of fresh pages cost more than the masking.
  constexpr size_t kKeptBytes = 4 << 20;  // a larger scratch buffer is not kept
  thread_local std::string scratch;
  std::string out;
  std::string* holder = nullptr;  // the buffer holding the last result; none before any mask applied
  std::string_view cur = text;
  auto pass = [&](auto&& mask) {
    std::string& into = holder == &out ? scratch : out;
    if (!mask(cur, into)) return;
    holder = &into;
    cur = into;
  };
  auto patternPass = [&](const Mask& m) {
    pass([&m](std::string_view in, std::string& into) { return base::replaceAllMatchesInto(in, m.re, m.with, into) > 0; });
  };
  if (base::isValidUTF8(text)) {
    for (const auto& q : kQuoteMasks)
      pass([&q](std::string_view in, std::string& into) { return maskQuotedInto(in, q, into); });
  } else {
    for (const auto& m : quoteMaskPatterns()) patternPass(*m);
  }
  for (const auto& m : masks()) patternPass(*m);
  std::string result;
  if (holder == nullptr) {
    result.assign(text);
  } else if (holder == &out) {
    result = std::move(out);
  } else if (scratch.capacity() > 2 * scratch.size() + 4096) {
    result.assign(scratch);  // a short result leaves the room a long text made behind
  } else {
    result = std::move(scratch);
    scratch = std::move(out);
  }
  if (scratch.capacity() > kKeptBytes) std::string().swap(scratch);
  return result;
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
