/*
 * Drives the upload handler directly with hand-built multipart bodies and checks the answers and
 * what is left on disk. Each test gets its own temporary user data folder and a stub probe, whose
 * result or error the test sets before posting. The probe is process-wide state, so the fixture
 * saves and restores it, and the folder is passed through an environment variable.
 */
#include "media/attachments_upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "media/ffmpeg_manager.h"
#include "runtimes/recording_writer_for_testing.h"

namespace attachments_upload_test {

using namespace kavrino;
using namespace kavrino::media;
using runtimes::route_testing::RecordingWriter;
using runtimes::route_testing::StringBody;
namespace fs = std::filesystem;

// A private user data folder and a probe that reports what the test says.
class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "upload-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    base::env::set("KAVRINO_USERDATA", root);
    // Saved before it is replaced. TearDown must put it back, because the stub captures this
    // fixture and would outlive it.
    saved = probeAttachment();
    probeAttachment() = [this](const std::string& chat, const std::string& path) -> base::Result<videoProbe> {
      probedChat = chat;
      probedPath = path;
      if (probeError) return base::fail(*probeError);
      return probe;
    };
  }
  void TearDown() override {
    probeAttachment() = saved;
    base::env::unset("KAVRINO_USERDATA");
    fs::remove_all(root);
  }

  // The boundary B must match the one in field, file and kEnd. Content-Length is sent only when
  // given, so calls without it leave the size check to the reader.
  RecordingWriter post(const std::string& body, const std::string& query = "",
                       const std::string& type = "multipart/form-data; boundary=B", const std::string& length = "") {
    RecordingWriter w;
    base::net::Request r;
    r.method = "POST";
    r.rawQuery = query;
    r.headers.add("Content-Type", type);
    if (!length.empty()) r.headers.add("Content-Length", length);
    StringBody reader(body);
    r.body = &reader;
    handleAttachmentUpload(w, r);
    return w;
  }

  static std::string field(const std::string& name, const std::string& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  static std::string file(const std::string& name, const std::string& type, const std::string& data) {
    return "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\nContent-Type: " + type +
           "\r\n\r\n" + data + "\r\n";
  }
  static constexpr const char* kEnd = "--B--\r\n";

  // The error_code overload makes a missing folder an empty list instead of an exception, so an
  // empty result means no folder or an empty one.
  std::vector<std::string> leftIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root + "/attachments/" + folder, ec)) names.push_back(e.path().filename());
    return names;
  }

  std::string root;
  attachmentProbeFn saved;
  videoProbe probe{3.00049, 320, 240, 25.0004, "h264", true, 999, "mov,mp4"};
  std::optional<base::Error> probeError;
  std::string probedChat, probedPath;
};

}  // namespace attachments_upload_test

namespace kavrino::media {
using namespace attachments_upload_test;

TEST_F(UploadFixture, SavesProbesAndAnswers) {
  // The unknown field is skipped, the spaces around the chat identifier are trimmed, and the
  // generic content type leaves the extension to be found from the name.
  auto w = post(field("other", "x") + field("chat_id", " Chat 1 ") + file("dir\\Clip.MOV", "application/octet-stream", "12345") +
                kEnd);
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = nlohmann::json::parse(w.body);
  std::string id = j["id"];
  // Capital C and the space are written as ^ and their hex codes, 43 and 20, so Chat 1 becomes
  // ^43hat^20 followed by 1.
  std::string path = root + "/attachments/^43hat^201/" + id + ".mov";
  // Size is 5, the bytes of 12345. Duration goes from 3.00049 through 3000.49 and 3000 to 3.0, and
  // 25.0004 becomes 25.0 the same way.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"success":true,"type":"video","id":")" + id + R"(","path":")" + path +
                                     R"(","name":"Clip.MOV","mime_type":"video/quicktime","duration":3.0,"width":320,)"
                                     R"("height":240,"fps":25.0,"size":5,"has_audio":true})"));
  EXPECT_EQ(probedChat, "Chat 1");
  EXPECT_EQ(probedPath, path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/attachments/^43hat^201").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The query's chat wins over a later field; a file before any chat id is refused.
  EXPECT_EQ(post(file("a.mp4", "", "1") + field("chat_id", "c2") + kEnd, "chat_id=c1").status, 200);
  EXPECT_FALSE(leftIn("c1").empty());
  // Saving starts at the file part, before the c2 field is read, so the identifier is still empty.
  auto noChat = post(file("a.mp4", "", "1") + field("chat_id", "c2") + kEnd);
  EXPECT_EQ(noChat.status, 400);
  EXPECT_EQ(nlohmann::json::parse(noChat.body)["error"], "a valid chat_id is required");
}

TEST_F(UploadFixture, FailuresLeaveNoFile) {
  struct Case {
    std::string name;
    std::optional<base::Error> probeError;
    double duration;
    int status;
    std::string code, error;
  } cases[] = {
      {"unreadable", base::Error("ffprobe couldn't read it: bad"), 1, 422, "ATTACHMENT_UNREADABLE",
       "Kavrino couldn't read this video: ffprobe couldn't read it: bad"},
      {"installing", base::Error("still installing", kFFmpegInstallingKind), 1, 503, "FFMPEG_INSTALLING", "still installing"},
      {"unavailable", base::Error("no ffmpeg", kFFmpegUnavailableKind), 1, 503, "FFMPEG_UNAVAILABLE", "no ffmpeg"},
      {"too long", std::nullopt, 600.001, 413, "ATTACHMENT_TOO_LONG", "Videos can be at most 10 minutes long."},
  };
  for (auto& c : cases) {
    probeError = c.probeError;
    probe.Duration = c.duration;
    auto w = post(field("chat_id", "f") + file("a.mp4", "", "data") + kEnd);
    EXPECT_EQ(w.status, c.status) << c.name;
    auto j = nlohmann::json::parse(w.body);
    EXPECT_EQ(j, nlohmann::json({{"success", false}, {"error", c.error}, {"code", c.code}})) << c.name;
    EXPECT_TRUE(leftIn("f").empty()) << c.name;
  }
  probeError.reset();
  // The limit itself is allowed: the check is for more than 600, so 600.001 fails above and 600.0
  // passes.
  probe.Duration = 600.0;
  EXPECT_EQ(post(field("chat_id", "f") + file("a.mp4", "", "data") + kEnd).status, 200);

  EXPECT_EQ(post("{}", "", "application/json").status, 400);
  EXPECT_EQ(post(field("chat_id", "f") + kEnd).body, R"({"success":false,"error":"no file part in the upload","code":"ATTACHMENT_INVALID_REQUEST"})" "\n");
  // 201 << 20 is 210763776, so this length is one byte over the body limit. The body is empty, so
  // the 413 can only come from the header.
  auto declaredTooLarge = post("", "chat_id=f", "multipart/form-data; boundary=B", "210763777");
  EXPECT_EQ(declaredTooLarge.status, 413);
  EXPECT_EQ(declaredTooLarge.headers.get("Connection"), "close") << "the server would drain the unread body first";
  // The body ends without a closing boundary, so reading the file part fails after abc and the
  // part is deleted.
  auto cut = post(field("chat_id", "g") + "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp4\"\r\n\r\nabc");
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(nlohmann::json::parse(cut.body)["code"], "ATTACHMENT_UPLOAD_FAILED");
  EXPECT_TRUE(leftIn("g").empty()) << "a client gone mid-upload leaves no .part";
}

}  // namespace kavrino::media
