/*
 * Turns a session's stored conversation into message items and hands them to an existing thread in
 * one request. Injection builds the items, which first selects messages from either the structured
 * history or the flat context, then attaches stored images, and finally converts each message to
 * JSON. Neighbouring messages of one role are merged on the way, while user messages also keep
 * their separate turns so that images can stay beside the prompt they came with. Nothing is sent
 * when no messages result.
 */
#include "codex/history_items.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "claude/reconstruction.h"
#include "codex/supervision/engine_errors.h"
#include "session/history.h"
#include "session/session.h"

namespace kavrino::codex {
namespace {

// Passed to the sender with the one inject request: 20000 ms, or 20 seconds.
constexpr std::chrono::milliseconds kInjectTimeout{20000};

// Sent as a user item ahead of the conversation, so the model reads these rules before any
// restored claim or tool result.
constexpr const char* kPreamble =
    "[Earlier turns of this conversation were restored from saved chat history into a new session. Tool activity "
    "from those turns is summarised inline. Earlier assistant claims about Roblox Studio or tool availability are no "
    "evidence for the current turn: check again before relying on them. Retry tool calls whose results were failed, "
    "empty or unusable; do not repeat successful reads whose usable results are already present here.]";

// The content type has to fit the role: buildCodexHistoryItems passes output_text for the
// assistant and input_text for the user.
base::Json textItem(const std::string& role, const std::string& type, const std::string& text) {
  return {{"type", "message"}, {"role", role}, {"content", base::Json::array({{{"type", type}, {"text", text}}})}};
}

}  // namespace

void appendCodexHistoryMessage(std::vector<codexHistoryMessage>& list, const std::string& role,
                               const std::string& textIn) {
  std::string text = base::trimSpaceCopy(textIn);
  if (text.empty()) return;
  if (!list.empty() && list.back().role == role) {
    // Two user texts "A" and "B" give one message with text "A\n\nB" and turns A and B. The text
    // and the turns must grow together, since an item with images is built from the turns and one
    // without from the text.
    list.back().text += "\n\n" + text;
    if (role == "user") list.back().turns.push_back({text, {}});
    return;
  }
  codexHistoryMessage m{role, text, {}};
  if (role == "user") m.turns.push_back({text, {}});
  list.push_back(std::move(m));
}

// Tool calls and tool results both become assistant text, although results are stored in user
// entries. A call, its result and the answer after it therefore merge into one assistant message,
// for example "[Tool: X] {}", then "[Result] ok", then the answer.
std::vector<codexHistoryMessage> codexStructuredHistoryMessages(const std::vector<session::HistoryEntry>& history,
                                                                const std::string& prompt) {
  std::vector<codexHistoryMessage> out;
  for (size_t i = 0; i < history.size(); ++i) {
    const auto& e = history[i];
    if (e.Role == "user") {
      // The first block decides how a user entry is read: if it is text, that block alone is used;
      // otherwise the entry is searched for tool results.
      if (!e.Blocks.empty() && e.Blocks.front().Type == "text") {
        // Only the last entry is compared with the prompt, so an earlier turn with the same words
        // stays in the history.
        if (i + 1 == history.size() && e.Blocks.front().Text == prompt) continue;
        appendCodexHistoryMessage(out, "user", e.Blocks.front().Text);
        continue;
      }
      for (const auto& b : e.Blocks) {
        // A blank result is skipped here because the added label would make it non-blank and leave
        // a bare "[Result]" behind.
        if (b.Type != "tool_result" || base::trimSpace(b.Result).empty()) continue;
        appendCodexHistoryMessage(out, "assistant", std::string(b.IsError ? "[Error]" : "[Result]") + " " + b.Result);
      }
    } else if (e.Role == "assistant") {
      for (const auto& b : e.Blocks) {
        if (b.Type == "text") {
          appendCodexHistoryMessage(out, "assistant", b.Text);
        } else if (b.Type == "tool_use") {
          std::string text = "[Tool: " + b.ToolName + "]";
          if (!b.ToolInput.empty()) text += " " + b.ToolInput;
          appendCodexHistoryMessage(out, "assistant", text);
        }
      }
    }
  }
  return out;
}

// The structured path reports no truncation, and a session without a history object gives an empty
// list there. Only the flat path can return true.
std::pair<std::vector<codexHistoryMessage>, bool> codexHistoryMessages(session::ClaudeSession& s,
                                                                       const std::string& prompt) {
  if (claude::usesStructuredReconstruction(s, prompt)) {
    return {codexStructuredHistoryMessages(s.history ? s.history->Entries() : std::vector<session::HistoryEntry>{},
                                           prompt),
            false};
  }
  if (s.contextMessages.empty()) return {{}, false};
  auto [chosen, truncated] = claude::selectFlatContextMessages(s.contextMessages, prompt);
  std::vector<codexHistoryMessage> out;
  // Any role other than "assistant" counts as user, so the result holds just these two roles.
  for (const auto& m : chosen) appendCodexHistoryMessage(out, m.Role == "assistant" ? "assistant" : "user", m.Content);
  return {std::move(out), truncated};
}

// Text is gathered until an image interrupts it. Turn "A" with one image followed by turn "B"
// gives input_text A, input_image, input_text B. An image without a data URL adds its placeholder
// to the gathered text instead.
base::Json codexHistoryUserItemWithImages(const std::string& role, const std::string& text,
                                          const std::vector<codexHistoryTurn>& turns) {
  base::Json parts = base::Json::array();
  std::string collected;
  auto collect = [&](const std::string& piece) {
    if (piece.empty()) return;
    if (!collected.empty()) collected += "\n\n";
    collected += piece;
  };
  auto close = [&] {
    if (!collected.empty()) parts.push_back({{"type", "input_text"}, {"text", collected}});
    collected.clear();
  };
  for (const auto& turn : turns) {
    collect(turn.text);
    for (const auto& image : turn.images) {
      if (!image.dataURL.empty()) {
        // The gathered text must be written before the image, or the words that precede the
        // picture would end up after it.
        close();
        parts.push_back({{"type", "input_image"}, {"image_url", image.dataURL}});
      } else {
        collect(image.placeholder);
      }
    }
  }
  close();
  // Turns that yield neither text nor images fall back to the joined message text, so the content
  // array is not left empty.
  if (parts.empty()) parts.push_back({{"type", "input_text"}, {"text", text}});
  return {{"type", "message"}, {"role", role}, {"content", std::move(parts)}};
}

base::Json buildCodexHistoryItems(session::ClaudeSession& s, const std::string& prompt,
                                  const std::vector<desktopwire::PromptImage>& images) {
  auto [messages, truncated] = codexHistoryMessages(s, prompt);
  base::Json items = base::Json::array();
  if (messages.empty()) return items;
  if (auto records = loadRestoreImageRecords(s.sessionID); !records.empty()) {
    const std::string chatID = s.sessionID;
    // Must run before the items are built, because it fills the turns' images that the loop below
    // looks for. The callback ties each image read to this chat's id.
    auto counts = attachRestoredImages(messages, records, images,
                                       [&](const std::string& sha, const std::string& mime, int64_t size) {
                                         return readRestoreImage(chatID, sha, mime, size);
                                       });
    if (counts.attached > 0 || counts.omitted > 0) {
      KLOG("[CODEX][RECONSTRUCT] restored images session={} attached={} omitted={}", chatID, counts.attached,
           counts.omitted);
    }
  }
  std::string preamble = kPreamble;
  // Added to the preamble rather than to a message, so the note comes before the oldest restored
  // turn.
  if (truncated) preamble += "\n...(earlier messages truncated)...";
  items.push_back(textItem("user", "input_text", preamble));
  for (const auto& m : messages) {
    // Assistant messages have no turns, and a user message without images can be sent as its
    // joined text in one part.
    const bool withImages = m.role == "user" && std::any_of(m.turns.begin(), m.turns.end(), [](const auto& t) {
                              return !t.images.empty();
                            });
    if (withImages) {
      items.push_back(codexHistoryUserItemWithImages(m.role, m.text, m.turns));
    } else {
      items.push_back(textItem(m.role, m.role == "assistant" ? "output_text" : "input_text", m.text));
    }
  }
  return items;
}

// The items are built before the checks, so a missing sender or a blank thread id still costs the
// history and image reads. The prompt is trimmed first and then serves to recognise the current
// turn in the history.
bool injectCodexReconstructedHistory(session::ClaudeSession& s, const codexRequestSender& send,
                                     const std::string& threadIDIn, const std::string& promptIn,
                                     const std::vector<desktopwire::PromptImage>& images) {
  const std::string threadID = base::trimSpaceCopy(threadIDIn);
  base::Json items = buildCodexHistoryItems(s, base::trimSpaceCopy(promptIn), images);
  if (items.empty() || !send || threadID.empty()) return false;
  // Taken now because the items are moved into the request, while both log lines still need the
  // number.
  const size_t count = items.size();
  auto r = send("thread/inject_items", base::Json{{"threadId", threadID}, {"items", std::move(items)}}, kInjectTimeout);
  if (!r) {
    KLOG("[CODEX][RECONSTRUCT] thread/inject_items failed thread={} items={}; falling back to inline transcript: {}",
         base::goQuote(threadID), count, supervision::codexEngineErrForLog(&r.error()));
    return false;
  }
  KLOG("[CODEX][RECONSTRUCT] restored {} history items into thread={} via thread/inject_items", count,
       base::goQuote(threadID));
  return true;
}

}  // namespace kavrino::codex
