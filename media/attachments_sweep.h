// Keeps the attachments folder bounded: abandoned ".part" uploads older than an hour,
// videos unused for 14 days and the oldest videos beyond 2 GiB in total are removed, and
// deleting a chat removes its folder. Everything acts through folder handles that follow
// no link. One process-wide lock serialises sweeps and chat removals; an upload holds it
// only while it makes its chat's folder and creates its ".part" file, and writes without it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace kavrino::media {

// Removes what the rules say, never `keep` (a path; empty for none); returns how many
// files went. Never fails: what cannot be removed is tried again next time.
int sweepAttachments(std::chrono::system_clock::time_point now, const std::string& keep);

// Sweeps once now and then every hour for the life of the process; nothing when the user
// data folder is unknown. Idempotent.
void startAttachmentSweeper();

// The sweeps' lock, for an upload from making its chat's folder until its ".part" file is
// in it: a sweep removes empty folders, and a folder just made is empty until then.
std::unique_lock<std::mutex> holdAttachmentFolders();

// Deletes the chat's attachments folder (a link in its place: just the link).
void removeChatAttachments(const std::string& chatID);

}  // namespace kavrino::media
