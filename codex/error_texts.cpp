/*
 * Turns the raw error texts and notifications of a Codex turn into messages, codes and yes/no
 * answers. The centre is extractCodexErrorPayload: codexErrorJSONCandidates lists the places where
 * JSON may sit in a text, and decodeCodexErrorPayload reads them until one yields a message or a
 * code. The classifiers the driver uses and formatCodexUserError build on that result and fall
 * back to the plain text when there is no payload. The only state is constant tables and patterns,
 * built on first use.
 */
#include "codex/error_texts.h"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace kavrino::codex {
namespace {

using base::Json;

// The patterns are compiled once and kept for the life of the process. Quotes around the model are
// optional and case is ignored: "The 'gpt-5.5' model is not supported when using Codex with a
// ChatGPT account." captures gpt-5.5.
const std::array<const RE2*, 3>& errTextChatGPTAccountPatterns() {
  static const std::array<const RE2*, 3> p = {
      new RE2(R"((?i)the ['"]?([^'"]+)['"]? model is not supported when using codex with a chatgpt account\.?)"),
      new RE2(R"((?i)the ['"]?([^'"]+)['"]? model is not available when using codex with a chatgpt account\.?)"),
      new RE2(R"((?i)the ['"]?([^'"]+)['"]? model cannot be used with codex when using a chatgpt account\.?)"),
  };
  return p;
}

// The model name a ChatGPT-account refusal names; nullopt when the text is no such refusal.
std::optional<std::string> errTextChatGPTAccountModel(std::string_view text) {
  for (const RE2* re : errTextChatGPTAccountPatterns()) {
    std::string model;
    if (RE2::PartialMatch(text, *re, &model)) return model;
  }
  return std::nullopt;
}

// Removes sequences made of ESC, "[", digits or semicolons and a letter, so "ESC[31mfailed ESC[0m"
// becomes "failed ". The caller trims the result.
std::string errTextStripTerminalEscapes(std::string_view text) {
  static const RE2 escapes("\x1b\\[[0-9;]*[A-Za-z]");
  std::string out(text);
  RE2::GlobalReplace(&out, escapes, "");
  return out;
}

// Tests the error itself first and then each cause in turn, stopping at the first match. A null
// error gives false.
bool errTextErrorChainAny(const base::Error* err, const std::function<bool(std::string_view)>& match) {
  for (const base::Error* e = err; e != nullptr; e = e->cause()) {
    if (match(e->text())) return true;
  }
  return false;
}

}  // namespace

// Looks at error.message first, then at message on params itself, then takes the fallback. A blank
// or non-string message counts as missing, so it can't hide a usable one further down.
std::string codexNotificationErrorMessage(const Json& params, std::string_view fallback) {
  auto nonBlank = [](const Json& obj) -> std::string {
    if (!obj.is_object()) return "";
    auto it = obj.find("message");
    if (it == obj.end() || !it->is_string()) return "";
    return base::trimSpaceCopy(it->get_ref<const std::string&>());
  };
  if (params.is_object()) {
    if (auto it = params.find("error"); it != params.end()) {
      if (std::string m = nonBlank(*it); !m.empty()) return m;
    }
    if (std::string m = nonBlank(params); !m.empty()) return m;
  }
  return base::trimSpaceCopy(fallback);
}

bool codexNotificationWillRetry(const Json& params) {
  if (!params.is_object()) return false;
  auto it = params.find("willRetry");
  // A missing flag or one that is not a boolean, such as the string "true", counts as no retry.
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// Finds the outermost balanced {...} parts in free text without checking that they are valid JSON.
// Braces inside strings are skipped: from 'failed: {"a":{"b":"}"}} end' it takes '{"a":{"b":"}"}}'
// as one piece. An object that is never closed is dropped.
std::vector<std::string> embeddedCodexJSONObjects(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Quotes count only inside an object; a lone quote in the prose before it would otherwise
    // swallow the opening brace.
    if (c == '"' && depth > 0) {
      inString = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) out.push_back(base::trimSpaceCopy(text.substr(start, i - start + 1)));
    }
  }
  return out;
}

// The order sets the priority, as the first candidate that decodes wins: the whole text, then what
// stands between the last "(" and the last ")", then the embedded objects. A text that is itself
// one object appears twice, which does no harm.
std::vector<std::string> codexErrorJSONCandidates(std::string_view text) {
  std::vector<std::string> out;
  out.push_back(base::trimSpaceCopy(text));
  size_t open = text.rfind('('), close = text.rfind(')');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    std::string inner = base::trimSpaceCopy(text.substr(open + 1, close - open - 1));
    if (!inner.empty()) out.push_back(std::move(inner));
  }
  for (auto& o : embeddedCodexJSONObjects(text)) out.push_back(std::move(o));
  return out;
}

codexErrorPayload decodeCodexErrorPayload(std::string_view textIn) {
  std::string_view text = base::trimSpace(textIn);
  if (!base::startsWith(text, "{")) return {};
  auto parsed = base::parseJson(text);
  if (!parsed || !parsed->is_object()) return {};
  std::map<std::string, std::string> fields;
  for (const char* key : {"detail", "message", "error", "code"}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    // One field of another type rejects the whole object, so {"error":{"message":"m"}} gives no
    // payload. A null field is treated as absent.
    if (!it->is_string()) return {};
    fields[key] = it->get<std::string>();
  }
  codexErrorPayload p;
  // The first non-blank field in this order becomes the user text: with "message" and "error" both
  // filled, "message" is taken. A code alone is enough for ok, with the user text left empty.
  for (const char* key : {"detail", "message", "error"}) {
    std::string t = base::trimSpaceCopy(fields[key]);
    if (!t.empty()) {
      p.userText = std::move(t);
      break;
    }
  }
  p.code = base::trimSpaceCopy(fields["code"]);
  p.ok = !p.userText.empty() || !p.code.empty();
  return p;
}

std::pair<std::string, std::string> extractCodexErrorPayload(std::string_view text) {
  for (const auto& candidate : codexErrorJSONCandidates(text)) {
    codexErrorPayload p = decodeCodexErrorPayload(candidate);
    if (p.ok) return {p.userText, p.code};
  }
  return {};
}

bool codexChatGPTAccountModelErrorMatchesMessage(std::string_view text) {
  auto [user, code] = extractCodexErrorPayload(text);
  // A payload that has only a code leaves the user text empty, so the patterns are then tried on
  // the full text.
  std::string subject = base::trimSpaceCopy(user.empty() ? text : user);
  return errTextChatGPTAccountModel(subject).has_value();
}

bool isCodexChatGPTAccountModelError(const base::Error* err) {
  return errTextErrorChainAny(err, [](std::string_view t) { return codexChatGPTAccountModelErrorMatchesMessage(t); });
}

bool isCodexKavrinoRouteUnavailableError(const base::Error* err) {
  if (err == nullptr) return false;
  std::string text = base::toLowerAscii(err->text());
  auto [user, code] = extractCodexErrorPayload(err->text());
  // The decoded text is added because JSON escapes in the raw text can break up a phrase that is
  // searched for. Causes are not followed here, unlike in the ChatGPT account check.
  if (!user.empty()) text += " " + base::toLowerAscii(user);
  for (std::string_view needle : {"temporarily_unavailable", "temporarily unavailable", "economy_route_failed",
                                  "routing is having trouble with this request"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string rewriteCodexMissingProjectDirError(std::string_view textIn) {
  std::string_view text = base::trimSpace(textIn);
  static constexpr std::string_view kPrefix = "failed to start codex command: chdir ";
  // The prefix is compared in lower case, but the path is cut from the original text and so keeps
  // its case. An empty result means that this is a different error.
  if (!base::startsWith(base::toLowerAscii(text), kPrefix)) return "";
  std::string rest = base::trimSpaceCopy(text.substr(kPrefix.size()));
  for (std::string_view ending : {": the system cannot find the file specified.", ": no such file or directory"}) {
    // At most one ending is removed, in any case. 'chdir "C:\Game": The system cannot find the
    // file specified.' leaves "C:\Game" in quotes, and the loops below take the quotes off.
    if (rest.size() >= ending.size() && base::equalFoldAscii(rest.substr(rest.size() - ending.size()), ending)) {
      rest = base::trimSpaceCopy(std::string_view(rest).substr(0, rest.size() - ending.size()));
      break;
    }
  }
  // A view into rest, so rest must stay unchanged until the sentence has been built.
  std::string_view folder = rest;
  while (!folder.empty() && (folder.front() == '"' || folder.front() == '\'')) folder.remove_prefix(1);
  while (!folder.empty() && (folder.back() == '"' || folder.back() == '\'')) folder.remove_suffix(1);
  if (folder.empty()) {
    return "Codex couldn't start because the selected project folder no longer exists. Update the project's folder "
           "and try again.";
  }
  return "Codex couldn't start because this project folder no longer exists: " + std::string(folder) +
         ". Update the project's folder and try again.";
}

// An empty result tells the caller to keep its own text. The folder check comes first, as its
// fixed prefix makes it the narrower test.
std::string rewriteCodexKnownError(std::string_view text) {
  if (std::string dir = rewriteCodexMissingProjectDirError(text); !dir.empty()) return dir;
  if (auto model = errTextChatGPTAccountModel(base::trimSpace(text))) {
    std::string name = codexDisplayModelName(*model);
    const std::string tail =
        " isn't available in Codex when you're signed in with a ChatGPT account. Choose another Codex model and try "
        "again.";
    return (name.empty() ? std::string("This model") : name) + tail;
  }
  return "";
}

// Terminal codes go first, as they could keep the JSON from decoding. The harness code is checked
// before the payload's message and so replaces it. An error that matches no rule is shown as the
// payload's message or, without one, as the cleaned text.
std::string formatCodexUserError(const std::string& text) {
  std::string clean = base::trimSpaceCopy(errTextStripTerminalEscapes(text));
  if (clean.empty()) return "";
  auto [user, code] = extractCodexErrorPayload(clean);
  if (code == "kavrino_harness_missing") {
    return "Kavrino Studio tools weren't ready for this request. Reconnect Kavrino Studio and try again.";
  }
  std::string subject = user.empty() ? clean : user;
  if (std::string rewritten = rewriteCodexKnownError(subject); !rewritten.empty()) return rewritten;
  return subject;
}

std::string codexDisplayModelName(std::string_view model) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"gpt-5.4", "GPT 5.4"},           {"gpt-5.5", "GPT 5.5"},
      {"gpt-5.6", "GPT 5.6 Sol"},       {"gpt-5.6-sol", "GPT 5.6 Sol"},
      {"gpt-5.6-luna", "GPT 5.6 Luna"}, {"gpt-5.6-terra", "GPT 5.6 Terra"},
      {"gpt-5.4-mini", "GPT 5.4 mini"}, {"gpt-5.2-codex", "GPT 5.2 Codex"},
      {"gpt-5.3-codex", "GPT 5.3 Codex"}, {"gpt-5.3-codex-spark", "GPT 5.3 Spark"},
      {"gpt-6-sol", "GPT 6 Sol"},       {"gpt-6-luna", "GPT 6 Luna"},
      {"gpt-6-astra", "GPT 6 Astra"},   {"gpt-6.1-sol", "GPT 6.1 Sol"},
      {"kimi-k3.1-pro", "Kimi K3.1 Pro"},
  };
  // The lookup ignores case and outer spaces, so " GPT-5.5 " gives "GPT 5.5". An unknown name
  // comes back trimmed with its own case, and a blank one comes back empty, which
  // rewriteCodexKnownError turns into "This model".
  auto it = names.find(base::toLowerAscii(base::trimSpace(model)));
  return it != names.end() ? it->second : base::trimSpaceCopy(model);
}

}  // namespace kavrino::codex
