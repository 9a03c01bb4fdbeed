// Which Codex models a prompt tries and in which order, the credits route's model ids,
// when two model names run the same model, and which terminal notifications end the
// parent turn. Pure; safe on any task.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavrino::codex {

// The model tried after one that a ChatGPT sign-in may not use.
inline constexpr std::string_view kCodexChatGPTAccountRecoveryModel = "gpt-5.6-terra";

std::vector<std::string> codexModelCandidates(std::string_view model);
std::string normalizeCodexKavrinoCreditsModel(std::string_view model);
std::vector<std::string> codexKavrinoCreditsModelCandidates(std::string_view model);
std::string codexPrimaryModelCandidate(std::string_view model, bool credits);
bool codexSameExecutionModel(std::string_view a, std::string_view b, bool credits);
// The list with the recovery model right after position i; unchanged when i is outside
// the list or the list already holds it.
std::vector<std::string> insertChatGPTAccountRecoveryAfterFailedCandidate(const std::vector<std::string>& list,
                                                                          size_t i);

bool codexShouldCaptureTurnStarted(std::string_view notificationThread, std::string_view turnThread, bool fromChild);
bool codexShouldAcceptTurnTerminalEvent(std::string_view turnThread, std::string_view notificationThread,
                                        std::string_view activeTurnID, std::string_view startedTurnID,
                                        const std::set<std::string>& childThreads, std::string_view eventTurnID);
bool codexShouldCacheRejectedTerminal(std::string_view notificationThread, const std::set<std::string>& childThreads);
// Now is at least quiet after the later of the last activity and the caching; every time
// must be set.
bool codexShouldReplayRejectedTerminal(bool cached, std::optional<std::chrono::steady_clock::time_point> lastActivity,
                                       std::optional<std::chrono::steady_clock::time_point> cachedAt,
                                       std::chrono::nanoseconds quiet,
                                       std::optional<std::chrono::steady_clock::time_point> now);
bool codexShouldForceParentPlaytestContinuation(bool childResultSeen, bool parentAnsweredAfter,
                                                std::string_view childResult);
std::string buildCodexPlaytestParentContinuationPrompt(std::string_view result);

}  // namespace kavrino::codex
