/*
 * Filters the attachments that come with a prompt and turns them into a note for the agent.
 * sanitizePromptAttachments resolves paths and cleans the fields; promptWithAttachments then joins
 * the prompt with the note from attachmentPromptText, which uses the fields as they stand and so
 * needs a sanitized list. A video that is gone is kept and marked missing, so that the note can
 * say so.
 */
#include "media/prompt_attachments.h"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <cmath>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "media/attachments_store.h"
#include "media/video_text.h"

namespace kavrino::media {

namespace {

constexpr size_t kMaxPerPrompt = 1;
constexpr double kNumberBound = 10'000'000;

// Negative, too large, infinite and NaN values become 0, which the note treats as unknown and
// leaves out.
double bounded(double v) { return std::isfinite(v) && v >= 0 && v <= kNumberBound ? v : 0; }
int64_t bounded(int64_t v) { return v >= 0 && double(v) <= kNumberBound ? v : 0; }

}  // namespace

std::vector<desktopwire::PromptAttachment> sanitizePromptAttachments(
    const std::string& chatID, const std::vector<desktopwire::PromptAttachment>& attachments) {
  std::vector<desktopwire::PromptAttachment> kept;
  for (const auto& a : attachments) {
    // Counts kept attachments, so a skipped one does not use up the place: an unsupported item
    // followed by a video still keeps the video.
    if (kept.size() >= kMaxPerPrompt) {
      KLOG("[ATTACHMENTS] Dropping extra attachment (at most {} per prompt)", kMaxPerPrompt);
      break;
    }
    if (base::toLowerAscii(base::trimSpace(a.Type)) != "video") {
      KLOG("[ATTACHMENTS] Skipping unsupported attachment type {}", base::goQuote(a.Type));
      continue;
    }
    desktopwire::PromptAttachment out;
    auto resolved = resolveChatAttachment(chatID, a.Path, a.ID);
    if (resolved) {
      out.Path = *resolved;
      touchAttachment(*resolved);
    } else if (isAttachmentGone(resolved.error())) {
      // The path could not be resolved, so the given one is kept, merely trimmed and cleaned; it
      // may be empty when nothing was given.
      out.missing = true;
      std::string path = base::trimSpaceCopy(a.Path);
      out.Path = path.empty() ? "" : base::cleanPath(path);
    } else {
      KLOG("[ATTACHMENTS] Skipping attachment: {}", resolved.error().text());
      continue;
    }
    out.Type = "video";
    out.ID = base::trimSpaceCopy(a.ID);
    out.MimeType = base::trimSpaceCopy(a.MimeType);
    // The fallback name comes from out.Path, so this must follow the branches above that set it.
    out.Name = base::trimSpace(a.Name).empty() ? cleanAttachmentName(base::baseName(out.Path))
                                               : cleanAttachmentName(a.Name);
    out.Duration = bounded(a.Duration);
    out.Width = bounded(a.Width);
    out.Height = bounded(a.Height);
    out.FPS = bounded(a.FPS);
    out.Size = bounded(a.Size);
    kept.push_back(std::move(out));
  }
  return kept;
}

std::string attachmentPromptText(const std::vector<desktopwire::PromptAttachment>& attachments) {
  std::vector<std::string> lines;
  for (const auto& a : attachments) {
    if (a.missing) {
      lines.push_back(fmt::format("The user attached a video ({}), but it is no longer on this computer, so it can't be "
                                  "watched. Tell the user if you need it again.",
                                  a.Name));
      continue;
    }
    std::vector<std::string> details;
    if (a.Duration > 0) {
      std::string s = formatVideoSeconds(a.Duration);
      // Drops the last character of the formatted text before adding " s", so that text must end
      // in a one-character unit.
      s.pop_back();
      details.push_back(s + " s");
    }
    // A size needs both sides; one alone is left out. With nothing but a size the detail text is "
    // (1920x1080)".
    if (a.Width > 0 && a.Height > 0) details.push_back(fmt::format("{}x{}", a.Width, a.Height));
    if (a.FPS > 0) details.push_back(formatVideoFPS(a.FPS) + " fps");
    std::string detailText;
    if (!details.empty()) detailText = " (" + fmt::format("{}", fmt::join(details, ", ")) + ")";
    lines.push_back(fmt::format(
        "The user attached a video at `{}`{}. Use kavrino_video_frames (overview first) to watch it.", a.Path, detailText));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string promptWithAttachments(const std::string& prompt,
                                  const std::vector<desktopwire::PromptAttachment>& attachments) {
  if (attachments.empty()) return prompt;
  std::string note = attachmentPromptText(attachments);
  std::string_view trimmed = base::trimSpace(prompt);
  // A prompt of nothing but white space is replaced by the note.
  if (trimmed.empty()) return note;
  // A slash command must stay at the start of the text to be seen as one, so the note goes after
  // it. The test uses the trimmed text, but the prompt is passed on with its own spacing.
  if (trimmed.starts_with("/")) return prompt + "\n\n" + note;
  return note + "\n\n" + prompt;
}

}  // namespace kavrino::media
