#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "media/attachments_store.h"

namespace attachments_test {

using namespace kavrino;
using namespace kavrino::media;
namespace fs = std::filesystem;

// A private user data folder for the test's duration.
class UserData {
 public:
  UserData() {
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
    std::string dir = data + "/attachments/" + folder;
    fs::create_directories(dir);
    std::string path = dir + "/" + name;
    std::ofstream(path) << "data";
    fs::resize_file(path, size);  // sparse beyond the first bytes
    setAge(path, age);
    return path;
  }
  static void setAge(const std::string& path, std::chrono::seconds age) {
    auto t = std::chrono::system_clock::now() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ::utimes(path.c_str(), tv);
  }
  std::string root, data;
};

const std::string kID = "0123456789abcdef01234567";

}  // namespace attachments_test

namespace kavrino::media {
using namespace attachments_test;

TEST(AttachmentStore, NamesAndTypes) {
  EXPECT_EQ(*attachmentChatFolder("Chat 1"), "^43hat^201");
  EXPECT_EQ(*attachmentChatFolder("chat_a-1"), "chat_a-1");
  auto hashed = *attachmentChatFolder(std::string(60, 'A'));
  EXPECT_EQ(hashed.size(), 34u);
  EXPECT_TRUE(hashed.starts_with("^h"));
  for (const char* bad : {".", "a/b", ""}) EXPECT_EQ(attachmentChatFolder(bad).error().text(), "invalid chat_id") << bad;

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
  EXPECT_EQ(cleanAttachmentName(" `my`\x01 clip\xc2\x85.mp4 "), "my clip.mp4");
  for (const char* empty : {"", "  ", ".", "/", "``"}) EXPECT_EQ(cleanAttachmentName(empty), "video") << empty;
  EXPECT_EQ(cleanAttachmentName(std::string(130, 'x')).size(), 120u);
  EXPECT_EQ(cleanAttachmentName("\xc3\xa9" + std::string(125, 'y')),
            "\xc3\xa9" + std::string(119, 'y'));
  EXPECT_TRUE(isAttachmentID(newAttachmentID()));
}

TEST(AttachmentStore, ResolvesOnlyTheChatsOwnVideos) {
  UserData u;
  std::string mine = u.video("^43hat^201", kID + ".mp4");
  std::string other = u.video("other", kID + ".mp4");
  std::string real = fs::canonical(mine).string();
  EXPECT_EQ(*resolveChatAttachment("Chat 1", mine, ""), real);
  EXPECT_EQ(*resolveChatAttachment("Chat 1", "", " " + kID + " "), real);
  EXPECT_EQ(*resolveChatAttachment("Chat 1", mine, "ffffffffffffffffffffffff"), real);  // the path wins

  const std::string notThisChat =
      "only videos the user attached in this chat can be opened; use the path given in the prompt";
  u.video("^43hat^201", "clip.avi");
  for (std::string p : {other, std::string("^43hat^201/") + kID + ".mp4", u.data + "/attachments/^43hat^201/clip.avi"})
    EXPECT_EQ(resolveChatAttachment("Chat 1", p, "").error().text(), notThisChat) << p;
  EXPECT_EQ(resolveChatAttachment("Chat 1", "", "xyz").error().text(),
            "pass path: the attached video's path, as given in the prompt");
  EXPECT_EQ(resolveChatAttachment("a/b", mine, "").error().text(),
            "the video tools only open videos the user attached in this chat");
  EXPECT_TRUE(isAttachmentGone(resolveChatAttachment("Chat 1", "", "ffffffffffffffffffffffff").error()));
  EXPECT_TRUE(isAttachmentGone(
      resolveChatAttachment("Chat 1", u.data + "/attachments/^43hat^201/ffffffffffffffffffffffff.mov", "").error()));

  // Links that lead out of the chat's folder, a second hard link and a FIFO are refused.
  const std::string linksOut =
      "this attachment is a link that leads out of the chat's attachments folder, so it can't be opened";
  std::string outside = u.root + "/outside.mp4";
  std::ofstream(outside) << "x";
  std::string linked = u.data + "/attachments/^43hat^201/aaaaaaaaaaaaaaaaaaaaaaaa.mp4";
  fs::create_symlink(outside, linked);
  EXPECT_EQ(resolveChatAttachment("Chat 1", linked, "").error().text(), linksOut);
  fs::create_directories(u.root + "/elsewhere");
  std::ofstream(u.root + "/elsewhere/" + kID + ".mp4") << "x";
  fs::create_directory_symlink(u.root + "/elsewhere", u.data + "/attachments/linked");
  EXPECT_EQ(resolveChatAttachment("linked", "", kID).error().text(), linksOut);

  std::string twice = u.video("^43hat^201", "bbbbbbbbbbbbbbbbbbbbbbbb.mp4");
  fs::create_hard_link(twice, u.root + "/second");
  EXPECT_EQ(resolveChatAttachment("Chat 1", twice, "").error().text(),
            "this attachment can't be opened: it has 2 hard links; save a plain copy");
  std::string fifo = u.data + "/attachments/^43hat^201/cccccccccccccccccccccccc.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = resolveChatAttachment("Chat 1", fifo, "");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().text().starts_with("this attachment can't be opened: ")) << f.error().text();

  // Every run re-resolves: a video removed since the call began is refused at that step.
  auto in = attachmentVideoInput("Chat 1", real);
  EXPECT_EQ(*in.resolve(), real);
  fs::remove(mine);
  EXPECT_TRUE(isAttachmentGone(in.resolve().error()));
}

TEST(AttachmentStore, ChatFolderHandleRefusesALink) {
  UserData u;
  ASSERT_TRUE(openAttachmentChatRoot("fresh"));
  EXPECT_EQ(fs::status(u.data + "/attachments/fresh").permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directories(u.root + "/target");
  fs::create_directory_symlink(u.root + "/target", u.data + "/attachments/linked");
  EXPECT_EQ(openAttachmentChatRoot("linked").error().text(),
            "the chat's attachments folder is a link; Kavrino only saves into a plain folder");
}

}  // namespace kavrino::media
