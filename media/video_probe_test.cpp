/*
 * Checks the readers of ffprobe's report, the bounded child runner and the choice of the ffmpeg
 * pair, from plain text up to real processes. The text tests feed literal strings and JSON to the
 * parsers, the runner tests put small sh scripts in ffprobe's place, and the real-file test makes
 * clips with ffmpeg and reads them back through probeVideo. Scripts and clips live in a TempFolder
 * that goes when its test ends. The real-file test and the end of the override test need ffmpeg
 * and ffprobe on PATH.
 */
#include "media/video_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "media/bounded_run.h"
#include "media/ffmpeg_manager.h"
#include "media/video_text.h"

namespace video_probe_test {

using namespace kavrino;
using namespace kavrino::media;

// Owns a fresh folder under the system's temp path and removes it with its content when the test's
// scope ends, early ASSERT returns included.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "videoprobe-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs the string's own
    // writable buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  // An executable sh script.
  std::string script(const std::string& name, const std::string& body) const {
    std::string p = file(name);
    // The unnamed stream closes at the end of this statement, so the whole script is on disk
    // before its mode is set and a test runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string path;
};

// Runs an ffmpeg command line (the test peer is Debian's ffmpeg on PATH).
void ffmpeg(const std::string& args) {
  // ASSERT_EQ returns from this helper alone: the failure is recorded, but the calling test goes
  // on.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y " + args).c_str()), 0) << args;
}

// Looks on PATH once, at the first call, and hands out the same pair afterwards. The result is
// dereferenced unchecked, so both tools must be installed.
const ffmpegTools& debianTools() {
  static ffmpegTools t = *ffmpegToolsOnPath();
  return t;
}

base::ContextPtr bg() { return base::Context::background(); }

// The killed process may stay a zombie until its new parent reaps it.
bool goneOrZombie(const std::string& pid) {
  // Up to 500 looks 10 ms apart, about 5 s in all, since the process may vanish a little after the
  // run has returned.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The line reads "123 (sleep) Z ...". The name may itself hold spaces or brackets, so the last
    // ')' is sought; the state letter stands two places after it.
    auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace video_probe_test

namespace kavrino::media {
using namespace video_probe_test;

TEST(VideoText, Formats) {
  // 23.976 times 100 is 2397.6, which rounds to 2398 and prints as 23.98. 25.005 is the half case
  // and goes up to 25.01.
  struct {
    double fps;
    const char* want;
  } rates[] = {{29.97002997, "29.97"}, {30, "30"}, {23.976, "23.98"}, {59.94, "59.94"}, {25.005, "25.01"}, {0, "0"}};
  for (auto& c : rates) EXPECT_EQ(formatVideoFPS(c.fps), c.want) << c.fps;
  EXPECT_EQ(formatVideoSeconds(12.46), "12.5s");
  EXPECT_EQ(formatVideoSeconds(0), "0.0s");
  EXPECT_EQ(formatVideoSeconds(75), "75.0s");
  // The probe's own text puts a space before the unit, "12.5 s", unlike formatVideoSeconds. With
  // FPS still 0 the rate is left out.
  videoProbe p;
  p.Duration = 12.5;
  p.Width = 1920;
  p.Height = 1080;
  EXPECT_EQ(describeVideoProbe(p), "12.5 s, 1920x1080");
  p.FPS = 29.97;
  EXPECT_EQ(describeVideoProbe(p), "12.5 s, 1920x1080, 29.97 fps");
}

TEST(VideoProbe, NumberReaders) {
  EXPECT_EQ(parseFrameRate(" 25/1 "), 25);
  EXPECT_DOUBLE_EQ(parseFrameRate("30000/1001"), 30000.0 / 1001);
  // A zero denominator must give 0, not the NaN that a plain division would.
  EXPECT_EQ(parseFrameRate("0/0"), 0);
  EXPECT_EQ(parseFrameRate("x/2"), 0);
  EXPECT_EQ(parseFrameRate("24"), 24);
  EXPECT_EQ(parseFrameRate("fast"), 0);
  EXPECT_EQ(parsePositiveFloat(" 12.48 "), 12.48);
  // Text, a minus sign, infinity, NaN, nothing at all and a number too large for a double all
  // count as unknown.
  for (const char* bad : {"N/A", "-1", "inf", "nan", "", "1e999"}) EXPECT_EQ(parsePositiveFloat(bad), 0) << bad;
}

TEST(VideoProbe, ReadsTheReport) {
  // Builds a 1920x1080 h264 stream at 30 fps. extra goes in before the closing brace, so it must
  // be empty or start with a comma.
  auto stream = [](std::string extra) {
    return R"({"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"avg_frame_rate":"30/1")" +
           extra + "}";
  };
  // Each case isolates one choice of the parser: which stream counts, which rate, which rotation
  // and which duration. A quarter turn (-90, 270) swaps width and height, while 180 leaves them.
  struct Case {
    std::string name, json;
    int w, h;
    double fps, duration;
    std::string codec;
    bool audio;
  } cases[] = {
      {"cover art first",
       R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"disposition":{"attached_pic":1}},)"
       R"({"codec_type":"video","codec_name":"hevc","width":1280,"height":720,"avg_frame_rate":"24/1"},{"codec_type":"audio"}],)"
       R"("format":{"duration":"12.5","format_name":"mov,mp4","size":"1000"}})",
       1280, 720, 24, 12.5, "hevc", true},
      {"zero width skipped",
       R"({"streams":[{"codec_type":"video","width":0,"height":5},)" + stream("") + R"(],"format":{"duration":"1"}})",
       1920, 1080, 30, 1, "h264", false},
      {"avg 0/0 falls to r", R"({"streams":[{"codec_type":"video","width":2,"height":2,"avg_frame_rate":"0/0","r_frame_rate":"25/1"}]})", 2,
       2, 25, 0, "", false},
      {"rates over 1000", R"({"streams":[{"codec_type":"video","width":2,"height":2,"avg_frame_rate":"2000/1","r_frame_rate":"90000/1"}]})",
       2, 2, 0, 0, "", false},
      {"side data -90 swaps", R"({"streams":[)" + stream(R"(,"side_data_list":[{"rotation":-90}])") + "]}", 1080, 1920, 30, 0,
       "h264", false},
      {"tag 90 overridden by side data 180",
       R"({"streams":[)" + stream(R"(,"tags":{"rotate":"90"},"side_data_list":[{"rotation":180}])") + "]}", 1920, 1080, 30, 0,
       "h264", false},
      {"side data 0 keeps the tag", R"({"streams":[)" + stream(R"(,"tags":{"rotate":" 270 "},"side_data_list":[{"rotation":0}])") + "]}",
       1080, 1920, 30, 0, "h264", false},
      {"N/A duration falls to the stream's",
       R"({"streams":[)" + stream(R"(,"duration":"7.25")") + R"(],"format":{"duration":"N/A","size":" 42 "}})", 1920, 1080, 30,
       7.25, "h264", false},
  };
  for (auto& c : cases) {
    auto p = parseFFprobeJSON(c.json);
    // Stops at the first unreadable report, as the checks below dereference the result.
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    EXPECT_EQ(p->Width, c.w) << c.name;
    EXPECT_EQ(p->Height, c.h) << c.name;
    EXPECT_DOUBLE_EQ(p->FPS, c.fps) << c.name;
    EXPECT_DOUBLE_EQ(p->Duration, c.duration) << c.name;
    EXPECT_EQ(p->Codec, c.codec) << c.name;
    EXPECT_EQ(p->HasAudio, c.audio) << c.name;
  }
  // The size comes as text with spaces around it, and format may stand before streams.
  EXPECT_EQ(parseFFprobeJSON(R"({"format":{"size":" 42 "},"streams":[)" + stream("") + "]}")->Size, 42);
  EXPECT_EQ(parseFFprobeJSON(R"({"streams":[{"codec_type":"audio"}]})").error().text(), "it has no video stream");
  EXPECT_TRUE(parseFFprobeJSON("{").error().text().starts_with("couldn't read ffprobe's output: "));
  // A field of the wrong type fails the whole report with the same prefix as broken JSON; it isn't
  // read as 0.
  EXPECT_TRUE(parseFFprobeJSON(R"({"streams":[{"codec_type":"video","width":"wide"}]})")
                  .error()
                  .text()
                  .starts_with("couldn't read ffprobe's output: "));
}

TEST(BoundedRun, LimitsAndFailures) {
  TempFolder dir;
  // Writes the body over the same script each time. It is named ffprobe because the expected
  // messages begin with that name.
  auto run = [&](const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto ctx = base::Context::withTimeout(bg(), limit);
    return runBoundedCommand(ctx, kProbeMaxOutput, dir.script("ffprobe", body), {});
  };
  // 4194304 bytes is exactly kProbeMaxOutput and still passes; one byte more is refused. The
  // refusal's text has no "never" in it, so the limit's error wins over the child's error output.
  auto exact = run("head -c 4194304 /dev/zero");
  ASSERT_TRUE(exact.ok()) << exact.error->text();
  EXPECT_EQ(exact.out.size(), 4194304u);
  auto over = run("head -c 4194305 /dev/zero; echo never >&2");
  EXPECT_EQ(over.error->text(), "ffprobe returned more than 4 MB");

  // The error output is appended after a space even when it is empty, hence the space at the end.
  auto silent = run("exit 1");
  EXPECT_EQ(silent.error->text(), "ffprobe failed: exit status 1 ");
  // Only the ends of the error output are trimmed: the indent before "last" stays. What was
  // printed before the failure is still returned in out.
  auto loud = run("printf partial; echo first >&2; echo '  last  ' >&2; exit 3");
  EXPECT_EQ(loud.error->text(), "ffprobe failed: exit status 3 first\n  last");
  EXPECT_EQ(loud.out, "partial");

  // A child that outlives its run is killed with what it started. The run ends once the
  // grandchild is known to have started: a short fixed deadline could end it before that
  // on a loaded machine, and then there would be nothing to check.
  std::string marker = dir.file("grandchild.pid");
  auto ctx = base::Context::withCancel(bg());
  std::thread ender([&] {
    auto started = [&] {
      std::error_code ec;
      // The shell creates the marker before echo writes to it, so a size above 0 is awaited, not
      // mere existence.
      auto n = std::filesystem::file_size(marker, ec);
      return !ec && n > 0;
    };
    // Gives up after 6000 waits of 10 ms, about a minute, and cancels anyway so that the run can
    // end.
    for (int i = 0; i < 6000 && !started(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx->cancel();
  });
  // $! is the sleep's process id. wait keeps the shell alive beside it, so both are running when
  // the cancel comes.
  auto slow = runBoundedCommand(ctx, kProbeMaxOutput, dir.script("ffprobe", "sleep 30 & echo $! > " + marker + "; wait"), {});
  // The thread uses marker and ctx by reference and must be joined before they go out of scope.
  ender.join();
  // A cancelled context is reported just like a passed deadline.
  EXPECT_EQ(slow.error->text(), "ffprobe timed out");
  EXPECT_TRUE(slow.error->hasKind("timeout"));
  std::string pid;
  std::ifstream(marker) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(goneOrZombie(pid)) << "the sleep outlived the run";

  // A program that can't be started gives an error of its own, not an exit status.
  auto missing = runBoundedCommand(bg(), 10, dir.file("nothing"), {});
  EXPECT_TRUE(missing.error->text().starts_with("start ")) << missing.error->text();
}

TEST(VideoProbe, RealFiles) {
  TempFolder dir;
  std::string clip = dir.file("clip.mp4"), rotated = dir.file("rotated.mp4"), piped = dir.file("piped.webm"),
              audio = dir.file("audio.m4a"), garbage = dir.file("garbage.mp4");
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
         "-c:a aac " + clip);
  // The streams are copied, so the stored picture stays 320x240 and only the rotation mark is new.
  // The probe has to report 240x320.
  ffmpeg("-i " + clip + " -c copy -metadata:s:v:0 rotate=90 " + rotated);
  // A live WebM written to a pipe carries no length: it comes from the packets.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 2 -c:v libvpx "
                         "-deadline realtime -f webm -live 1 - | cat > " + piped).c_str()),
            0);
  ffmpeg("-f lavfi -i sine -t 1 -c:a aac " + audio);
  // A playlist dressed as a video must not lead ffprobe to other files.
  std::ofstream(garbage) << "#EXTM3U\n#EXTINF:1,\n/etc/hostname\n";

  auto p = probeVideo(bg(), debianTools(), {clip, nullptr});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_NEAR(p->Duration, 3, 0.1);
  EXPECT_EQ(p->Width, 320);
  EXPECT_EQ(p->Height, 240);
  EXPECT_EQ(p->FPS, 25);
  EXPECT_EQ(p->Codec, "h264");
  EXPECT_TRUE(p->HasAudio);
  EXPECT_EQ(p->Size, int64_t(std::filesystem::file_size(clip)));
  EXPECT_TRUE(p->Format.starts_with("mov,mp4"));

  auto r = probeVideo(bg(), debianTools(), {rotated, nullptr});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Width, 240);
  EXPECT_EQ(r->Height, 320);

  auto w = probeVideo(bg(), debianTools(), {piped, nullptr});
  ASSERT_TRUE(w) << w.error().text();
  // 2 s at 10 fps are 20 frames at 0.0 to 1.9. The packet fallback returns the largest packet
  // time, so the last frame's own length isn't counted.
  EXPECT_NEAR(w->Duration, 1.9, 0.05);
  EXPECT_EQ(w->Width, 160);

  EXPECT_EQ(probeVideo(bg(), debianTools(), {audio, nullptr}).error().text(), "it has no video stream");
  auto g = probeVideo(bg(), debianTools(), {garbage, nullptr});
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().text().starts_with("ffprobe couldn't read it: ffprobe failed: exit status 1 "))
      << g.error().text();

  // The input is resolved again just before the child starts; its error comes back as it is.
  videoInput gone{clip, [] { return base::Result<std::string>(base::fail("this video isn't here")); }};
  // The clip itself is readable, so this error can come only from recheck, and it must arrive
  // without the "ffprobe couldn't read it" prefix.
  EXPECT_EQ(probeVideo(bg(), debianTools(), gone).error().text(), "this video isn't here");
}

TEST(FFmpegTools, Override) {
  TempFolder dir;
  // The variables belong to the whole process, so they are unset even when an ASSERT leaves early.
  // Declared after dir, this runs before the folder is removed.
  struct Restore {
    ~Restore() {
      base::env::unset("KAVRINO_FFMPEG_PATH");
      base::env::unset("KAVRINO_FFPROBE_PATH");
    }
  } restore;
  EXPECT_FALSE(ffmpegToolsOverride().set);
  base::env::set("KAVRINO_FFMPEG_PATH", " /nope ");
  auto o = ffmpegToolsOverride();
  EXPECT_TRUE(o.set);
  // The spaces around the value are trimmed before the path is checked and quoted.
  EXPECT_EQ(o.error->text(), "KAVRINO_FFMPEG_PATH is set to \"/nope\", which does not exist");
  // A broken override still counts as available; its error shows when the tools are asked for, and
  // PATH isn't tried instead.
  EXPECT_TRUE(videoToolsAvailable());
  EXPECT_EQ(ensureManagedFFmpegInstalled(std::chrono::seconds(1), true).error().text(), o.error->text());

  std::string ffmpegPath = dir.script("ffmpeg", "exit 0");
  base::env::set("KAVRINO_FFMPEG_PATH", ffmpegPath);
  // With only the ffmpeg path set, ffprobe is expected in the same folder, where it doesn't exist
  // yet.
  EXPECT_EQ(ffmpegToolsOverride().error->text(), "ffprobe was not found at \"" + dir.file("ffprobe") +
                                                     "\"; set KAVRINO_FFPROBE_PATH");
  // Once the neighbour exists the pair is complete without KAVRINO_FFPROBE_PATH.
  std::string probePath = dir.script("ffprobe", "exit 0");
  auto pair = ensureManagedFFmpegInstalled(std::chrono::seconds(1), false);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->FFmpeg, ffmpegPath);
  EXPECT_EQ(pair->FFprobe, probePath);
  base::env::unset("KAVRINO_FFMPEG_PATH");
  // Without an override Debian's pair on PATH is used.
  auto onPath = ensureManagedFFmpegInstalled(std::chrono::seconds(1), false);
  ASSERT_TRUE(onPath) << onPath.error().text();
  EXPECT_EQ(onPath->FFprobe, debianTools().FFprobe);
}

}  // namespace kavrino::media
