/*
 * Answers apply_patch calls in a model request by running their patches locally and splicing the
 * result text into the body. A byte search first lets bodies without a trigger pass;
 * rewriteWalkLocked then scans the JSON in place, pairs calls with outputs by call id and asks
 * resultFor for the text of an aborted one. resultFor replays a stored text for a known id; for a
 * new one it checks for a reloaded file, then the repeat limits, then applies the patch and
 * finally records the file's digest. That order matters, because each step reads counters or
 * digests left by the others. Sub-agents get their own child interceptor, so their counters stay
 * apart.
 */
#include "sourcecontrol/patch_interceptor.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/clock.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "feed/shell_analysis.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/patch_apply.h"
#include "sourcecontrol/patch_grammar.h"
#include "sourcecontrol/placeholder.h"

namespace kavrino::sourcecontrol {
namespace {

using base::Json;

// A minimal scanner over the raw body that finds value spans without building a
// document: only the few members the rewrite reads are decoded, and a rewrite replaces
// exact byte ranges, so everything else leaves as it came.
struct Span {
  // Both are offsets into the whole body, not into a parent value, with end one past the last
  // byte. That lets spans found at different depths be spliced into the same buffer.
  size_t begin = 0;
  size_t end = 0;
};

struct Member {
  std::string key;
  Span value;
};

void skipWs(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Moves i past a JSON string. A quote closes it only after an even number of backslashes: in a\"
// the single one escapes the quote, in a\\" the pair is an escaped backslash and the string ends.
// memchr jumps from quote to quote, which keeps long patch texts cheap to pass. An unterminated
// string returns false.
bool skipString(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  while (i < s.size()) {
    const char* p = static_cast<const char*>(std::memchr(s.data() + i, '"', s.size() - i));
    if (!p) return false;
    size_t q = static_cast<size_t>(p - s.data());
    size_t slashes = 0;
    while (q - slashes > i && s[q - slashes - 1] == '\\') ++slashes;
    i = q + 1;
    if (slashes % 2 == 0) return true;
  }
  return false;
}

// Moves i past one value of any kind. Nesting is tracked with one counter instead of recursion, so
// deep input costs no stack. Strings go through skipString, since a brace inside one must not
// change the depth. Contents are not validated here; that is left to parseJson for the members
// that get decoded.
bool skipValue(std::string_view s, size_t& i) {
  skipWs(s, i);
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        --depth;
        if (depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  // A number or literal runs to the next delimiter. An empty run fails, which is how a missing
  // value or a trailing comma in an array, as in [1,], is turned down.
  size_t start = i;
  while (i < s.size() && !std::strchr(",}] \t\r\n", s[i])) ++i;
  return i > start;
}

// Lists an object's members in source order, duplicates included, as decoded keys and undecoded
// value spans. It stops at the closing brace without looking further, so a caller that cares about
// trailing bytes must check them itself. Malformed input gives nullopt, while {} gives an empty
// list.
std::optional<std::vector<Member>> objectMembers(std::string_view s, Span span) {
  size_t i = span.begin;
  skipWs(s, i);
  if (i >= span.end || s[i] != '{') return std::nullopt;
  ++i;
  std::vector<Member> out;
  skipWs(s, i);
  if (i < span.end && s[i] == '}') return out;
  for (;;) {
    skipWs(s, i);
    size_t keyStart = i;
    if (!skipString(s, i)) return std::nullopt;
    std::string_view rawKey = s.substr(keyStart, i - keyStart);
    std::string key;
    if (rawKey.find('\\') == std::string_view::npos) {
      key = std::string(rawKey.substr(1, rawKey.size() - 2));
    } else {
      auto k = base::parseJson(rawKey);
      if (!k || !k->is_string()) return std::nullopt;
      key = k->get<std::string>();
    }
    skipWs(s, i);
    if (i >= span.end || s[i] != ':') return std::nullopt;
    ++i;
    skipWs(s, i);
    size_t vStart = i;
    if (!skipValue(s, i)) return std::nullopt;
    out.push_back({std::move(key), {vStart, i}});
    skipWs(s, i);
    if (i >= span.end) return std::nullopt;
    if (s[i] == '}') return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

// Expects span.begin to sit on the bracket itself, as the value spans from objectMembers do, so no
// leading whitespace is skipped. As there, nullopt means malformed and an empty list means [].
std::optional<std::vector<Span>> arrayElements(std::string_view s, Span span) {
  size_t i = span.begin;
  if (i >= span.end || s[i] != '[') return std::nullopt;
  ++i;
  std::vector<Span> out;
  skipWs(s, i);
  if (i < span.end && s[i] == ']') return out;
  for (;;) {
    skipWs(s, i);
    size_t start = i;
    if (!skipValue(s, i)) return std::nullopt;
    out.push_back({start, i});
    skipWs(s, i);
    if (i >= span.end) return std::nullopt;
    if (s[i] == ']') return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

// The decoded value of the last member named key; null when absent or undecodable.
Json memberValue(std::string_view s, const std::vector<Member>& members, std::string_view key) {
  // Searching from the back makes the last of several equal keys win. rewriteWalkLocked picks its
  // "input" and "output" members the same way, so the value that is judged is also the one whose
  // bytes are replaced.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key != key) continue;
    auto v = base::parseJson(s.substr(it->value.begin, it->value.end - it->value.begin));
    return v ? std::move(*v) : Json();
  }
  return Json();
}

// Absent, undecodable and non-string members all come back as "", so callers need only one
// emptiness test.
std::string memberText(std::string_view s, const std::vector<Member>& members, std::string_view key) {
  Json v = memberValue(s, members, key);
  return v.is_string() ? base::trimSpaceCopy(v.get_ref<const std::string&>()) : "";
}

bool isCallType(std::string_view t) { return t == "function_call" || t == "custom_tool_call"; }
bool isOutputType(std::string_view t) { return t == "function_call_output" || t == "custom_tool_call_output"; }

// What the pinned Codex answers for an apply_patch call it does not run itself (the tool
// is the server's on credits turns), as a function call and as a freeform call.
constexpr std::string_view kUnsupportedCall = "unsupported call: apply_patch";
// Both texts must stay in lower case: codexApplyPatchOutputAborted compares them with lowered
// output, while mayNeedRewrite searches the body for these exact bytes.
constexpr std::string_view kUnsupportedCustomCall = "unsupported custom tool call: apply_patch";

bool has(std::string_view body, std::string_view needle) {
  return ::memmem(body.data(), body.size(), needle.data(), needle.size()) != nullptr;
}

// Whether a body can hold an apply_patch output to replace, by bytes only.
bool mayNeedRewrite(std::string_view body) {
  // The search is case-sensitive and knows only two spacings of an empty output, so it is narrower
  // than codexApplyPatchOutputAborted: a body whose only trigger is "Aborted" is forwarded as it
  // came. A false hit merely costs a full walk, which then finds nothing to replace.
  if (!has(body, "apply_patch")) return false;
  return has(body, "\"output\":\"\"") || has(body, "\"output\": \"\"") || has(body, "aborted") ||
         has(body, "incompatible payload") || has(body, kUnsupportedCall) || has(body, kUnsupportedCustomCall);
}

// Text that takes the place of the span's bytes; a span with begin equal to end is a pure
// insertion.
struct Replacement {
  Span span;
  std::string text;
};

}  // namespace

// The item's own "input" is read only when "arguments" is blank. Arguments that decode to an
// object are searched for "input", then "patch"; failing both, the raw text is accepted only if it
// holds the begin marker. An empty result makes resultFor answer that the call carried no patch.
std::string codexApplyPatchCallArguments(const Json& item) {
  if (!item.is_object()) return "";
  auto text = [](const Json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? base::trimSpaceCopy(it->get_ref<const std::string&>()) : "";
  };
  std::string a = text(item, "arguments");
  if (a.empty()) return text(item, "input");
  if (auto decoded = base::parseJson(a); decoded && decoded->is_object()) {
    if (auto in = text(*decoded, "input"); !in.empty()) return in;
    if (auto p = text(*decoded, "patch"); !p.empty()) return p;
  }
  return a.find("*** Begin Patch") != std::string::npos ? a : "";
}

// Parts are trimmed one by one and joined without a separator, so " a " and "b" give "ab". A shape
// not handled here, null included, gives "", which codexApplyPatchOutputAborted counts as aborted.
std::string codexFunctionCallOutputText(const Json& output) {
  auto partsText = [](const Json& parts) {
    std::string out;
    for (const Json& e : parts) {
      if (!e.is_object()) continue;
      auto t = e.find("text");
      if (t != e.end() && t->is_string()) out += base::trimSpace(t->get_ref<const std::string&>());
    }
    return out;
  };
  if (output.is_string()) return output.get<std::string>();
  if (output.is_object()) {
    auto c = output.find("content");
    if (c == output.end()) return "";
    if (c->is_string()) return c->get<std::string>();
    if (c->is_array()) return partsText(*c);
    return "";
  }
  // The Responses API also carries an output as a list of content parts.
  if (output.is_array()) return partsText(output);
  return "";
}

bool codexApplyPatchOutputAborted(std::string_view text) {
  std::string t = base::toLowerAscii(base::trimSpace(text));
  // "aborted" must be the entire text, so real output that merely mentions the word is kept,
  // whereas "incompatible payload" may stand anywhere in it.
  return t.empty() || t == "aborted" || t == "aborted." || t.find("incompatible payload") != std::string::npos ||
         t == kUnsupportedCall || t == kUnsupportedCustomCall;
}

// Reduces a patch to what it adds and removes. Context lines are dropped and changed lines
// trimmed, so retrying the same edit with other context or indentation gives the same fingerprint.
// Replacing a1 with A1 yields Kind|Path|, then -a1 and +A1 each ended by a newline, then ||.
std::pair<std::string, std::string> codexApplyPatchFingerprint(std::string_view patch) {
  auto ops = parseCodexFreeformPatch(patch);
  if (!ops) return {};
  std::string fp;
  for (const auto& op : *ops) {
    fp += op.Kind + "|" + op.Path + "|";
    if (op.Kind == "add") fp += base::trimSpace(op.AddContent);
    for (const auto& h : op.Hunks) {
      for (const auto& l : h.Lines) {
        if (l.empty() || (l[0] != '+' && l[0] != '-')) continue;
        fp += l[0];
        fp += base::trimSpace(std::string_view(l).substr(1));
        fp += '\n';
      }
    }
    fp += "||";
  }
  return {fp, ops->front().Path};
}

codexFileHash codexApplyPatchFileHash(const std::string& path) {
  codexFileHash out;
  auto text = readCodexMirrorFileNoFollow(path);
  if (!text) {
    out.digest = std::string(32, '\0');
    return out;
  }
  out.text = std::move(*text);
  out.readable = true;
  out.digest = base::sha256(out.text);
  return out;
}

void codexApplyPatchInterceptor::SetSessionID(const std::string& id) {
  std::lock_guard lock(mu);
  sessionID = id;
}

void codexApplyPatchInterceptor::ResetTurn(const std::string& id) {
  // Waiting for walk first lets a rewrite in progress finish, so its patches are counted wholly in
  // the old turn and never against half-cleared state.
  std::lock_guard w(walk);
  std::lock_guard lock(mu);
  turnID = id;
  fingerprintCounts.clear();
  seenOtherCalls.clear();
  fileSeen.clear();
  fingerprintFile.clear();
  reloadForgiven.clear();
  lastFile.clear();
  lastFileRun = 0;
  refusals = 0;
  firstRefusalAt = {};
  agents.clear();
}

int codexApplyPatchInterceptor::Refusals() const {
  std::lock_guard lock(mu);
  return refusals;
}

codexApplyPatchInterceptor::TimePoint codexApplyPatchInterceptor::FirstRefusalAt() const {
  std::lock_guard lock(mu);
  return firstRefusalAt;
}

std::pair<int, codexApplyPatchInterceptor::TimePoint> codexApplyPatchInterceptor::AgentRefusals(
    const std::string& agentKey) const {
  if (agentKey.empty()) return {0, {}};
  std::shared_ptr<codexApplyPatchInterceptor> scope;
  {
    std::lock_guard lock(mu);
    auto it = agents.find(agentKey);
    if (it == agents.end()) return {0, {}};
    // The copied pointer keeps the scope alive should ResetTurn clear agents meanwhile. The
    // parent's mu is released before the scope's own is taken.
    scope = it->second;
  }
  return {scope->Refusals(), scope->FirstRefusalAt()};
}

std::string codexApplyPatchInterceptor::session() const {
  std::lock_guard lock(mu);
  return sessionID;
}

std::string codexApplyPatchInterceptor::currentTurnID() const {
  std::lock_guard lock(mu);
  return turnID;
}

std::pair<std::string, bool> codexApplyPatchInterceptor::RewriteRequestBodyFor(std::string body,
                                                                              const std::string& requestTurnID,
                                                                              const std::string& agentKey) {
  // Checked before walk is taken, so a request with nothing to rewrite does not wait behind
  // another request's file writes.
  if (body.empty() || !mayNeedRewrite(body)) return {std::move(body), false};
  std::lock_guard w(walk);
  // The turn is compared only once walk is held. ResetTurn needs walk too, so the turn cannot
  // change between this check and the end of the rewrite.
  std::string current = currentTurnID();
  if (requestTurnID != current) {
    KLOG("[CODEX][APPLY-PATCH] skipping rewrite for stale turn request={} current={}",
         base::goQuote(feed::codexTruncate(requestTurnID, 40)), base::goQuote(feed::codexTruncate(current, 40)));
    return {std::move(body), false};
  }
  auto [out, changed] = agentScope(agentKey)->rewriteWalkLocked(body);
  if (!changed) return {std::move(body), false};
  return {std::move(out), true};
}

std::shared_ptr<codexApplyPatchInterceptor> codexApplyPatchInterceptor::agentScope(const std::string& key) {
  // The main agent uses this object itself. Aliasing an empty shared_ptr gives a pointer without
  // ownership, so dropping it never deletes the interceptor.
  if (key.empty()) return std::shared_ptr<codexApplyPatchInterceptor>(std::shared_ptr<void>(), this);
  std::lock_guard lock(mu);
  auto& slot = agents[key];
  if (!slot) {
    slot = std::make_shared<codexApplyPatchInterceptor>();
    // A child copies these when it is created, which is why onChanged has to be set before the
    // first request.
    slot->turnID = turnID;
    slot->sessionID = sessionID;
    slot->onChanged = onChanged;
  }
  return slot;
}

// Returns the new body, or an empty string and false when nothing is replaced. It runs in two
// passes: the first checks every element and collects the patches, the second applies them. A
// malformed body is thus given up before a file is touched, and an output is matched even if it
// stands before its call.
std::pair<std::string, bool> codexApplyPatchInterceptor::rewriteWalkLocked(std::string_view body) {
  auto unchanged = [] { return std::pair<std::string, bool>(std::string(), false); };
  Span whole{0, body.size()};
  auto top = objectMembers(body, whole);
  if (!top) return unchanged();
  size_t end = 0;
  // objectMembers does not report where it stopped, so the closing brace is looked for after the
  // last value. Anything but whitespace beyond that brace leaves the body unchanged.
  for (const auto& m : *top) end = std::max(end, m.value.end);
  size_t tail = end;
  skipWs(body, tail);
  if (tail >= body.size() || body[tail] != '}') return unchanged();
  ++tail;
  skipWs(body, tail);
  if (tail != body.size()) return unchanged();
  const Member* input = nullptr;
  for (const auto& m : *top) {
    if (m.key == "input") input = &m;
  }
  if (!input) return unchanged();
  auto elements = arrayElements(body, input->value);
  if (!elements || elements->empty()) return unchanged();

  struct Element {
    Span span;
    std::vector<Member> members;
    std::string type;
  };
  std::vector<Element> items;
  std::map<std::string, std::string> patches;
  for (const Span& e : *elements) {
    if (body[e.begin] != '{') continue;
    auto members = objectMembers(body, e);
    if (!members) return unchanged();
    Element el{e, std::move(*members), ""};
    el.type = memberText(body, el.members, "type");
    if (isCallType(el.type) && memberText(body, el.members, "name") == "apply_patch") {
      std::string key = memberText(body, el.members, "call_id");
      if (key.empty()) key = memberText(body, el.members, "id");
      if (!key.empty()) {
        // Only these two members are decoded and handed over as a small object. One that is absent
        // becomes null, which codexApplyPatchCallArguments reads as empty text.
        Json call = Json::object();
        call["arguments"] = memberValue(body, el.members, "arguments");
        call["input"] = memberValue(body, el.members, "input");
        patches[key] = codexApplyPatchCallArguments(call);
      }
    }
    items.push_back(std::move(el));
  }
  if (patches.empty()) return unchanged();

  std::vector<Replacement> replacements;
  for (const Element& el : items) {
    if (isCallType(el.type)) {
      if (memberText(body, el.members, "name") != "apply_patch") {
        std::string id = memberText(body, el.members, "call_id");
        if (id.empty()) id = memberText(body, el.members, "id");
        // Calls are noted in body order, so another tool's call ends a run on one file before the
        // outputs that follow it are judged.
        noteOtherToolCall(id);
      }
      continue;
    }
    if (!isOutputType(el.type)) continue;
    auto patch = patches.find(memberText(body, el.members, "call_id"));
    if (patch == patches.end()) continue;
    const Member* output = nullptr;
    for (const auto& m : el.members) {
      if (m.key == "output") output = &m;
    }
    Json value = output ? memberValue(body, el.members, "output") : Json();
    if (!codexApplyPatchOutputAborted(codexFunctionCallOutputText(value))) continue;
    std::string text = base::jsonQuote(resultFor(patch->first, patch->second));
    if (output) {
      replacements.push_back({output->value, std::move(text)});
    } else {
      // No output member at all: one is added before the element's closing brace.
      Span at{el.span.end - 1, el.span.end - 1};
      replacements.push_back({at, (el.members.empty() ? "\"output\":" : ",\"output\":") + text});
    }
  }
  if (replacements.empty()) return unchanged();
  std::string out;
  out.reserve(body.size() + 4096);
  // Replacements were gathered in body order, at most one per element, so their spans ascend
  // without overlap and one forward copy is enough.
  size_t pos = 0;
  for (const auto& r : replacements) {
    out.append(body.substr(pos, r.span.begin - pos));
    out += r.text;
    pos = r.span.end;
  }
  out.append(body.substr(pos));
  return {std::move(out), true};
}

// mu is dropped while the patch runs, since that reads and writes files. The walk held by the
// caller is what keeps a second request from applying the same call id in between.
std::string codexApplyPatchInterceptor::resultFor(const std::string& callID, const std::string& patch) {
  {
    std::lock_guard lock(mu);
    if (auto it = results.find(callID); it != results.end()) return it->second;
  }
  std::string text;
  std::string target;
  bool prepared = false;
  if (base::trimSpace(patch).empty()) {
    text = codexApplyPatchFailure("the tool call carried no patch content");
  } else {
    prepared = true;
    auto [fingerprint, primaryPath] = codexApplyPatchFingerprint(patch);
    target = patchPrimaryTarget(patch);
    // Must come before repeatRefusal, which counts the attempt: a reset made afterwards would wipe
    // out the attempt just counted.
    forgiveReloadedFile(fingerprint, target);
    if (auto [refusal, refused] = repeatRefusal(fingerprint, primaryPath); refused) {
      KLOG("[CODEX][APPLY-PATCH] refused repeat patch: {}", feed::codexTruncate(refusal, 160));
      text = refusal;
    } else {
      codexApplyPatchOutcome r = applyCodexPatchToLocalMirrorForSession(session(), patch);
      if (r.error) {
        std::string err = r.error->text();
        KLOG("[CODEX][APPLY-PATCH] apply failed file={} changed={} err={}", base::goQuote(primaryPath), r.changed,
             feed::codexTruncate(err, 240));
        if (auto noop = r.error->detail<codexApplyPatchNoOpError>()) {
          noteRefusal();
          KLOG("[CODEX][APPLY-PATCH] refused identity patch path={}", base::goQuote(noop->path));
          text = err;
        } else if (r.changed) {
          // A patch can fail after some of its changes were written. Those still count towards the
          // run on the file and are reported through onChanged.
          noteChangedApply(primaryPath);
          noteChangedForSpend();
          text = codexApplyPatchPartialFailure(r.summary, err);
        } else {
          text = codexApplyPatchFailure(err);
        }
      } else {
        if (r.changed) {
          noteChangedApply(primaryPath);
          noteChangedForSpend();
        }
        text = r.summary;
      }
    }
  }
  {
    std::lock_guard lock(mu);
    results[callID] = text;
  }
  // Runs after refusals and failures too, so the next reload check compares with the file as this
  // call left it.
  if (prepared) observeTarget(target);
  return text;
}

void codexApplyPatchInterceptor::noteRefusalLocked() {
  if (refusals == 0) firstRefusalAt = base::clock().wallNow();
  ++refusals;
}

void codexApplyPatchInterceptor::noteRefusal() {
  std::lock_guard lock(mu);
  noteRefusalLocked();
}

std::pair<std::string, bool> codexApplyPatchInterceptor::repeatRefusal(const std::string& fingerprint,
                                                                       const std::string& path) {
  if (fingerprint.empty()) return {"", false};
  std::lock_guard lock(mu);
  // Failed and refused attempts count as well. The first two pass, the third is refused, and the
  // count keeps rising, so the next message says 4.
  int count = ++fingerprintCounts[fingerprint];
  if (count >= 3) {
    // mu is already held and is not recursive, so calling noteRefusal here would deadlock.
    noteRefusalLocked();
    return {fmt::format("apply_patch refused: a patch with the same normalized added/removed content for {} has been "
                        "attempted {} times this turn, including this one, and further attempts are blocked by the "
                        "repeat limit. Stop editing this file. Read the Local file as it is now if you must (do not "
                        "reload it from Studio), save the edits already in it with "
                        "kavrino_sourcecontrol_commitscript, then report your current state to the user and end the "
                        "turn.",
                        path, count),
            true};
  }
  // lastFileRun counts patches that changed the file, so twenty may land and the twenty-first is
  // refused.
  if (path == lastFile && lastFileRun >= 20) {
    noteRefusalLocked();
    return {fmt::format("apply_patch refused: {} has been patched {} times in a row this turn with no other tool call "
                        "observed in between. Stop editing this file. Save the edits already in it with "
                        "kavrino_sourcecontrol_commitscript, then report your current state to the user and end the "
                        "turn.",
                        path, lastFileRun),
            true};
  }
  return {"", false};
}

void codexApplyPatchInterceptor::noteChangedApply(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(mu);
  if (path == lastFile) {
    ++lastFileRun;
  } else {
    lastFile = path;
    lastFileRun = 1;
  }
}

void codexApplyPatchInterceptor::noteOtherToolCall(const std::string& callID) {
  if (callID.empty()) return;
  std::lock_guard lock(mu);
  // Each request repeats the conversation, so the same call is met again and again. Only its first
  // sighting in a turn ends the run; otherwise old calls would keep resetting it and the limit
  // would never be reached.
  if (!seenOtherCalls.insert(callID).second) return;
  lastFile.clear();
  lastFileRun = 0;
}

void codexApplyPatchInterceptor::noteChangedForSpend() {
  // mu is free here but walk is still held by RewriteRequestBodyFor. The callback may read
  // Refusals, but must not call RewriteRequestBodyFor or ResetTurn on this interceptor.
  if (onChanged) onChanged(currentTurnID());
}

// Only the first operation's file is tracked for reloads. An empty result switches that tracking
// off for the patch without stopping it from being applied.
std::string codexApplyPatchInterceptor::patchPrimaryTarget(const std::string& patch) {
  try {
    auto ops = parseCodexFreeformPatch(patch);
    if (!ops || ops->empty() || base::trimSpace(ops->front().Path).empty()) return "";
    auto target = codexApplyPatchLocalPathForSession(session(), ops->front().Path);
    return target ? *target : "";
  } catch (const std::exception& e) {
    KLOG("[CODEX][APPLY-PATCH] reload tracking disabled for this patch: {}", e.what());
    return "";
  }
}

void codexApplyPatchInterceptor::observeTarget(const std::string& target) {
  if (target.empty()) return;
  try {
    codexFileHash h = codexApplyPatchFileHash(target);
    std::string key = localScriptFileKey(target);
    std::lock_guard lock(mu);
    if (h.readable) {
      fileSeen[key] = h.digest;
    } else {
      // With no digest stored, the next reload check returns early, so a file that vanished and
      // came back is not taken for a reload.
      fileSeen.erase(key);
    }
  } catch (const std::exception& e) {
    KLOG("[CODEX][APPLY-PATCH] reload tracking observe failed: {}", e.what());
  }
}

// Gives a file's patches a fresh count when the file was put back to its baseline since the last
// patch, because a repeated edit then makes sense again. A fingerprint is forgiven at most twice a
// turn, so patching and reloading in a loop still ends in a refusal.
void codexApplyPatchInterceptor::forgiveReloadedFile(const std::string& fingerprint, const std::string& target) {
  if (fingerprint.empty() || target.empty()) return;
  try {
    std::string key = localScriptFileKey(target);
    std::string seen;
    {
      std::lock_guard lock(mu);
      // Stored before the early returns, so that a later reload also finds fingerprints first
      // tried when no digest was known.
      fingerprintFile[fingerprint] = key;
      auto it = fileSeen.find(key);
      if (it == fileSeen.end()) return;
      seen = it->second;
    }
    codexFileHash now = codexApplyPatchFileHash(target);
    if (!now.readable || now.digest == seen) return;
    scriptBaselineRecord record;
    if (!loadScriptBaseline(target, &record)) return;
    // A changed digest alone is not enough: the text, less any placeholder, must equal the
    // baseline. Other edits to the file leave the counts as they are.
    if (stripNewScriptPlaceholder(now.text, record.baseline).first != record.baseline) return;
    int reset = 0;
    {
      std::lock_guard lock(mu);
      for (const auto& [fp, file] : fingerprintFile) {
        if (file != key) continue;
        auto count = fingerprintCounts.find(fp);
        // Fingerprints with no attempts on the count are passed over, so they do not use up one of
        // their two resets.
        if (count == fingerprintCounts.end() || count->second == 0 || reloadForgiven[fp] >= 2) continue;
        count->second = 0;
        ++reloadForgiven[fp];
        ++reset;
      }
    }
    if (reset > 0) {
      KLOG("[CODEX][APPLY-PATCH] file reloaded from Studio since the last patch; repeat counts reset file={} "
           "fingerprints={}",
           base::goQuote(base::baseName(target)), reset);
    }
  } catch (const std::exception& e) {
    KLOG("[CODEX][APPLY-PATCH] reload check failed open: {}", e.what());
  }
}

}  // namespace kavrino::sourcecontrol
