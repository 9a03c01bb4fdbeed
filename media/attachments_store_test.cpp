/*
 * Exercises video attachments against a real file system: naming and path resolution, the sweep by
 * age and total size, uploads that race with sweeps, and the text added to a prompt. Each test
 * makes a UserData, which points KAVRINO_USERDATA at a temporary folder and removes it afterwards.
 * Most files are placed there directly and not through an upload, so a test controls their name,
 * size, age and links. The variable is shared by the whole process, so these tests cannot run side
 * by side in threads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/net/http.h"
#include "base/net/multipart.h"
#include "media/attachments_store.h"
#include "media/attachments_sweep.h"
#include "media/attachments_upload.h"
#include "media/prompt_attachments.h"

namespace attachments_test {

using namespace kavrino;
using namespace kavrino::media;
namespace fs = std::filesystem;

// A private user data folder for the test's duration.
class UserData {
 public:
  UserData() {
    // mkdtemp fills in the X characters in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "attachments-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    data = root + "/data";
    base::env::set("KAVRINO_USERDATA", data);
  }
  ~UserData() {
    base::env::unset("KAVRINO_USERDATA");
    fs::remove_all(root);
  }
  // A file in the chat's attachments folder, with its modification time age ago.
  std::string video(const std::string& folder, const std::string& name, int64_t size = 4,
                    std::chrono::seconds age = std::chrono::seconds(0)) {
    // The folder is used exactly as given, so tests pass the escaped name, such as "^43hat^201"
    // for the chat "Chat 1".
    std::string dir = data + "/attachments/" + folder;
    fs::create_directories(dir);
    std::string path = dir + "/" + name;
    std::ofstream(path) << "data";
    fs::resize_file(path, size);  // sparse beyond the first bytes
    // Has to come last: writing and resizing both set the modification time to now.
    setAge(path, age);
    return path;
  }
  static void setAge(const std::string& path, std::chrono::seconds age) {
    auto t = std::chrono::system_clock::now() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Sets access and modification time alike, in whole seconds.
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ::utimes(path.c_str(), tv);
  }
  std::string root, data;
};

// Has the form isAttachmentID accepts. The tests reuse it in several chats, so that only the
// folder tells the files apart.
const std::string kID = "0123456789abcdef01234567";

}  // namespace attachments_test

namespace kavrino::media {
using namespace attachments_test;

TEST(AttachmentStore, NamesAndTypes) {
  EXPECT_EQ(*attachmentChatFolder("Chat 1"), "^43hat^201");
  EXPECT_EQ(*attachmentChatFolder("chat_a-1"), "chat_a-1");
  // Each "A" escapes to three bytes, 180 in all and above the limit of 120, so the result is "^h"
  // plus 32 hex digits, 34 bytes.
  auto hashed = *attachmentChatFolder(std::string(60, 'A'));
  EXPECT_EQ(hashed.size(), 34u);
  EXPECT_TRUE(hashed.starts_with("^h"));
  for (const char* bad : {".", "a/b", ""}) EXPECT_EQ(attachmentChatFolder(bad).error().text(), "invalid chat_id") << bad;

  // The name wins even over a generic type. "dir.mp4/clip" has no extension of its own, so its
  // type decides, regardless of case. "video/x-m4v" has no entry in the type table, and a null ext
  // means refusal.
  struct {
    const char *name, *type, *ext;
  } types[] = {{"Clip.MOV", "application/octet-stream", ".mov"},
               {"", "video/webm; codecs=vp9", ".webm"},
               {"clip.m4v", "", ".m4v"},
               {"dir.mp4/clip", "VIDEO/MP4", ".mp4"},
               {"clip.avi", "video/x-msvideo", nullptr},
               {"", "video/x-m4v", nullptr}};
  for (auto& c : types) {
    auto ext = attachmentExtension(c.name, c.type);
    if (c.ext) {
      EXPECT_EQ(ext.value_or("none"), c.ext) << c.name << " " << c.type;
    } else {
      EXPECT_FALSE(ext) << c.name;
    }
  }
  EXPECT_EQ(attachmentMimeType(".m4v"), "video/mp4");
  EXPECT_EQ(attachmentMimeType(".mov"), "video/quicktime");

  EXPECT_EQ(cleanAttachmentName("C:\\clips\\a.mp4"), "a.mp4");
  // The bytes C2 85 are one control character, U+0085, and must go as a pair; dropping one of them
  // would leave broken UTF-8.
  EXPECT_EQ(cleanAttachmentName(" `my`\x01 clip\xc2\x85.mp4 "), "my clip.mp4");
  for (const char* empty : {"", "  ", ".", "/", "``"}) EXPECT_EQ(cleanAttachmentName(empty), "video") << empty;
  EXPECT_EQ(cleanAttachmentName(std::string(130, 'x')).size(), 120u);
  // The limit counts code points: the two-byte "é" and 119 letters make 120 characters in 121
  // bytes.
  EXPECT_EQ(cleanAttachmentName("\xc3\xa9" + std::string(125, 'y')),
            "\xc3\xa9" + std::string(119, 'y'));
  EXPECT_TRUE(isAttachmentID(newAttachmentID()));
}

TEST(AttachmentStore, ResolvesOnlyTheChatsOwnVideos) {
  UserData u;
  std::string mine = u.video("^43hat^201", kID + ".mp4");
  std::string other = u.video("other", kID + ".mp4");
  // The expected value is resolved as well, because the temporary folder may itself lie behind a
  // link.
  std::string real = fs::canonical(mine).string();
  EXPECT_EQ(*resolveChatAttachment("Chat 1", mine, ""), real);
  EXPECT_EQ(*resolveChatAttachment("Chat 1", "", " " + kID + " "), real);
  // The identifier names no file here, so success shows that it was not looked at.
  EXPECT_EQ(*resolveChatAttachment("Chat 1", mine, "ffffffffffffffffffffffff"), real);  // the path wins

  const std::string notThisChat =
      "only videos the user attached in this chat can be opened; use the path given in the prompt";
  u.video("^43hat^201", "clip.avi");
  // Three refusals on spelling alone: another chat's folder, a relative path, and an existing file
  // in the right folder with an extension that is not accepted.
  for (std::string p : {other, std::string("^43hat^201/") + kID + ".mp4", u.data + "/attachments/^43hat^201/clip.avi"})
    EXPECT_EQ(resolveChatAttachment("Chat 1", p, "").error().text(), notThisChat) << p;
  EXPECT_EQ(resolveChatAttachment("Chat 1", "", "xyz").error().text(),
            "pass path: the attached video's path, as given in the prompt");
  // A chat identifier that fails validation yields the general message and not "invalid chat_id".
  EXPECT_EQ(resolveChatAttachment("a/b", mine, "").error().text(),
            "the video tools only open videos the user attached in this chat");
  // Both ways of naming a missing file must give the same error: by identifier no extension
  // matches, by path the name passes the first check and resolving the links then fails.
  EXPECT_TRUE(isAttachmentGone(resolveChatAttachment("Chat 1", "", "ffffffffffffffffffffffff").error()));
  EXPECT_TRUE(isAttachmentGone(
      resolveChatAttachment("Chat 1", u.data + "/attachments/^43hat^201/ffffffffffffffffffffffff.mov", "").error()));

  // Links that lead out of the chat's folder, a second hard link and a FIFO are refused.
  const std::string linksOut =
      "this attachment is a link that leads out of the chat's attachments folder, so it can't be opened";
  std::string outside = u.root + "/outside.mp4";
  std::ofstream(outside) << "x";
  std::string linked = u.data + "/attachments/^43hat^201/aaaaaaaaaaaaaaaaaaaaaaaa.mp4";
  // The link sits in the right folder under an acceptable name, so only the check after resolving
  // can refuse it.
  fs::create_symlink(outside, linked);
  EXPECT_EQ(resolveChatAttachment("Chat 1", linked, "").error().text(), linksOut);
  fs::create_directories(u.root + "/elsewhere");
  std::ofstream(u.root + "/elsewhere/" + kID + ".mp4") << "x";
  // Here the chat's folder itself is the link. The file exists and its path is spelled correctly,
  // but its real parent is "elsewhere".
  fs::create_directory_symlink(u.root + "/elsewhere", u.data + "/attachments/linked");
  EXPECT_EQ(resolveChatAttachment("linked", "", kID).error().text(), linksOut);

  std::string twice = u.video("^43hat^201", "bbbbbbbbbbbbbbbbbbbbbbbb.mp4");
  // A hard link leaves nothing to resolve and the path is in order; only the link count of the
  // opened file gives it away.
  fs::create_hard_link(twice, u.root + "/second");
  EXPECT_EQ(resolveChatAttachment("Chat 1", twice, "").error().text(),
            "this attachment can't be opened: it has 2 hard links; save a plain copy");
  std::string fifo = u.data + "/attachments/^43hat^201/cccccccccccccccccccccccc.mkv";
  // Nobody writes to this FIFO, so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = resolveChatAttachment("Chat 1", fifo, "");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().text().starts_with("this attachment can't be opened: ")) << f.error().text();

  // Every run re-resolves: a video removed since the call began is refused at that step.
  auto in = attachmentVideoInput("Chat 1", real);
  // Feeds the resolved path back in, which works because the gate also accepts the attachments
  // folder in its resolved spelling.
  EXPECT_EQ(*in.resolve(), real);
  fs::remove(mine);
  EXPECT_TRUE(isAttachmentGone(in.resolve().error()));
}

TEST(AttachmentStore, ChatFolderHandleRefusesALink) {
  UserData u;
  ASSERT_TRUE(openAttachmentChatRoot("fresh"));
  // Compares the full permission bits: owner access and nothing for group or others.
  EXPECT_EQ(fs::status(u.data + "/attachments/fresh").permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directories(u.root + "/target");
  // The link points to a real folder, so following it would succeed; the refusal must come from
  // looking at the link itself.
  fs::create_directory_symlink(u.root + "/target", u.data + "/attachments/linked");
  EXPECT_EQ(openAttachmentChatRoot("linked").error().text(),
            "the chat's attachments folder is a link; Kavrino only saves into a plain folder");
}

TEST(AttachmentSweep, AgesAndTotal) {
  UserData u;
  using std::chrono::minutes;
  // 59 and 61 minutes lie on either side of the age at which an unfinished upload is removed.
  std::string youngPart = u.video("a", kID + ".mp4.part", 4, minutes(59));
  std::string oldPart = u.video("a", "bbbbbbbbbbbbbbbbbbbbbbbb.mp4.part", 4, minutes(61));
  // One day past the 14 days that the error text promises.
  std::string stale = u.video("a", "cccccccccccccccccccccccc.mp4", 4, std::chrono::hours(24 * 15));
  // 2.5 GiB in sparse files: the oldest go until at most 2 GiB remain, never the kept one.
  const int64_t half = 512LL << 20;
  // The kept file is the oldest of the five, so by age alone it would go first. Five files of 512
  // MiB make 2560 MiB; removing one leaves exactly 2048 MiB, which is within the limit, so only
  // the next oldest goes.
  std::string keep = u.video("b", "000000000000000000000001.mp4", half, minutes(50));
  std::string oldest = u.video("b", "000000000000000000000002.mp4", half, minutes(40));
  std::string second = u.video("c", "000000000000000000000003.mp4", half, minutes(30));
  std::string third = u.video("c", "000000000000000000000004.mp4", half, minutes(20));
  std::string newest = u.video("c", "000000000000000000000005.mp4", half, minutes(10));
  // Its only file is past the age limit, so the folder ends up empty and must go too.
  u.video("empty", "x.part", 1, std::chrono::hours(2));

  // The four are the old part, the stale video, the oldest large file and x.part. The emptied
  // folder is not counted.
  EXPECT_EQ(sweepAttachments(std::chrono::system_clock::now(), keep), 4);
  for (auto& gone : {oldPart, stale, oldest}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (auto& kept : {youngPart, keep, second, third, newest}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_FALSE(fs::exists(u.data + "/attachments/empty"));
  // A second sweep finds nothing more to do, even with no file named as kept.
  EXPECT_EQ(sweepAttachments(std::chrono::system_clock::now(), ""), 0);
}

TEST(AttachmentSweep, RemovesAChatsFolder) {
  UserData u;
  std::string v = u.video("^43hat^201", kID + ".mp4");
  // A chat without a folder must pass without an error.
  removeChatAttachments("never uploaded");
  removeChatAttachments("Chat 1");
  EXPECT_FALSE(fs::exists(u.data + "/attachments/^43hat^201"));
  // A link in a chat folder's place: only the link goes.
  fs::create_directories(u.root + "/keep");
  std::ofstream(u.root + "/keep/file") << "x";
  fs::create_directory_symlink(u.root + "/keep", u.data + "/attachments/linked");
  removeChatAttachments("linked");
  // symlink_status looks at the link itself. A plain exists on the path would follow it, and so
  // could not tell a removed link from one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(u.data + "/attachments/linked")));
  EXPECT_TRUE(fs::exists(u.root + "/keep/file"));
}

// An upload body of one video part.
class VideoBody : public base::net::BodyReader {
 public:
  base::Result<size_t> read(char* buf, size_t n) override {
    // Hands out at most n bytes and returns 0 once the text is used up, which marks the end of the
    // body.
    const size_t k = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string text_ =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.mp4\"\r\n"
      "Content-Type: video/mp4\r\n\r\nvideo\r\n--B--\r\n";
  size_t pos_ = 0;
};

// A sweep removes empty chat folders; an upload's new folder is empty until its part is
// created in it. Uploads into new folders while sweeps run back to back all succeed.
TEST(AttachmentSweep, UploadsIntoNewFoldersWhileSweepsRun) {
  UserData u;
  // The probe is a replaceable function shared by the process. The body holds just the word
  // "video", which no real probe would accept, so a stub answers until the saved function is put
  // back.
  auto saved = probeAttachment();
  probeAttachment() = [](const std::string&, const std::string&) -> base::Result<videoProbe> { return videoProbe{}; };
  std::atomic<bool> stop = false;
  std::thread sweeper([&] {
    while (!stop) {
      sweepAttachments(std::chrono::system_clock::now(), "");
      // The lock is not fair: taken back at once, it would starve the uploads.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  int failed = 0;
  std::string firstFailure;
  // Each round uses a new chat, so each upload must create its folder and meets the moment in
  // which that folder is still empty.
  for (int i = 0; i < 300; ++i) {
    VideoBody body;
    auto reader = base::net::MultipartReader::open(&body, "multipart/form-data; boundary=B", 1 << 20);
    ASSERT_TRUE(reader);
    ASSERT_TRUE((*reader)->nextPart());
    auto [status, reply] = saveAttachmentUpload("chat " + std::to_string(i), "clip.mp4", "video/mp4", **reader);
    // The counter goes up only on a failure, and the comparison with its old value keeps the first
    // message and not the last.
    if (status != 200 && failed++ == 0) firstFailure = reply.Error;
  }
  stop = true;
  // The sweeper uses stop and the data folder, so it must end before either goes away.
  sweeper.join();
  probeAttachment() = saved;
  EXPECT_EQ(failed, 0) << firstFailure;
}

TEST(PromptAttachments, SanitiseAndNote) {
  UserData u;
  std::string v = u.video("^43hat^201", kID + ".mp4");
  std::string other = u.video("other", kID + ".mp4");
  using PA = desktopwire::PromptAttachment;
  // The padded and capitalised kind and the padded type must be accepted. The name is empty, to be
  // filled from the file, and the size is too large to be kept.
  PA good{" Video ", kID, v, "", " video/mp4 ", 12.46, 1920, 1080, 29.97, 52'428'800};
  PA image{"image", "", v};
  // Three go in and one comes out: the image is not a video, and the second copy of the same video
  // is dropped.
  auto kept = sanitizePromptAttachments("Chat 1", {image, good, good});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Path, fs::canonical(v).string());
  EXPECT_EQ(kept[0].Name, kID + ".mp4");
  EXPECT_EQ(kept[0].MimeType, "video/mp4");
  EXPECT_EQ(kept[0].Size, 0);  // beyond the numeric bound
  // 12.46 seconds are shown rounded to 12.5.
  EXPECT_EQ(attachmentPromptText(kept), "The user attached a video at `" + kept[0].Path +
                                            "` (12.5 s, 1920x1080, 29.97 fps). Use kavrino_video_frames "
                                            "(overview first) to watch it.");

  // Another chat's video is dropped without a note, unlike a missing one of this chat further
  // down.
  EXPECT_TRUE(sanitizePromptAttachments("Chat 1", {PA{"video", "", other}}).empty());
  // A negative duration, zero dimensions and an absurd frame rate do not cost the video its place;
  // the text just leaves out the bracketed details.
  PA bad{"video", "", v, "", "", -1, 0, 0, 20'000'000};
  auto plain = sanitizePromptAttachments("Chat 1", {bad});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(attachmentPromptText(plain),
            "The user attached a video at `" + plain[0].Path + "`. Use kavrino_video_frames (overview first) to watch it.");

  fs::remove(v);
  // A video that is gone stays in the list with missing set, so the agent is told about it. The
  // padded path must still be recognised as this chat's.
  auto gone = sanitizePromptAttachments("Chat 1", {PA{"video", "", " " + v + " ", "clip.mp4"}});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].missing);
  std::string missingLine =
      "The user attached a video (clip.mp4), but it is no longer on this computer, so it can't be watched. Tell "
      "the user if you need it again.";
  EXPECT_EQ(attachmentPromptText(gone), missingLine);
  // A slash command has to stay at the start of the prompt, so the note follows it. An ordinary
  // prompt gets the note first, and a blank one becomes the note alone.
  EXPECT_EQ(promptWithAttachments("/compact now", gone), "/compact now\n\n" + missingLine);
  EXPECT_EQ(promptWithAttachments("  ", gone), missingLine);
  EXPECT_EQ(promptWithAttachments("look", gone), missingLine + "\n\nlook");
  EXPECT_EQ(promptWithAttachments("look", {}), "look");
}

}  // namespace kavrino::media
