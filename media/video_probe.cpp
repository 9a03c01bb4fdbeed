/*
 * Finds a video's length, dimensions, codec, frame rate and file size by running ffprobe and
 * reading its JSON report. probeVideo resolves the input, runs ffprobe and passes the output to
 * parseFFprobeJSON, then fills in a missing length from packet times and a missing file size from
 * stat. The typed member readers throw shapeError when a value has the wrong type, and
 * parseFFprobeJSON turns that into an ordinary error result. Numbers that are missing or unusable
 * become 0, which later steps treat as unknown.
 */
#include "media/video_probe.h"

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "blender/paths.h"
#include "media/bounded_run.h"
#include "media/video_text.h"

namespace kavrino::media {

namespace {

// One budget for the whole probe: a packet scan gets only what the report run has left of the 30
// s.
constexpr auto kProbeBudget = std::chrono::seconds(30);
constexpr size_t kPacketLineMax = 64 << 10;

// A decimal number filling the whole text (a leading "+" allowed); nullopt otherwise.
std::optional<double> readDecimal(std::string_view s) {
  // std::from_chars doesn't accept a leading plus sign, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left after the number makes it invalid, so "12.5s" is refused. from_chars does accept
  // "inf" and "nan", which is why parsePositiveFloat tests for them.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

using Json = base::Json;

// ffprobe's report: the members read are checked for type; unknown ones are ignored.
struct shapeError {
  std::string text;
};

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // Null counts as absent, so the typed readers below complain only about a real value of the
  // wrong type.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string stringMember(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) throw shapeError{fmt::format("{} is not a string", key)};
  return v->get<std::string>();
}

int64_t intMember(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return 0;
  // A number written with a fraction, even 720.0, isn't an integer to the JSON library and is
  // refused.
  if (!v->is_number_integer()) throw shapeError{fmt::format("{} is not an integer", key)};
  return v->get<int64_t>();
}

const Json* objectMember(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v && !v->is_object()) throw shapeError{fmt::format("{} is not an object", key)};
  return v;
}

const Json* arrayMember(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v && !v->is_array()) throw shapeError{fmt::format("{} is not a list", key)};
  return v;
}

// Starts with the rotate tag, then lets side data replace it. The last nonzero, finite side value
// wins, and a zero there leaves the earlier value in place.
double streamRotation(const Json& stream) {
  double rotation = 0;
  if (const Json* tags = objectMember(stream, "tags")) {
    if (auto it = tags->find("rotate"); it != tags->end() && it->is_string())
      rotation = readDecimal(base::trimSpace(it->get_ref<const std::string&>())).value_or(0);
  }
  if (const Json* sides = arrayMember(stream, "side_data_list")) {
    for (const Json& side : *sides) {
      if (!side.is_object()) continue;
      auto it = side.find("rotation");
      if (it == side.end()) continue;
      double r = 0;
      if (it->is_number()) r = it->get<double>();
      else if (it->is_string()) r = readDecimal(base::trimSpace(it->get_ref<const std::string&>())).value_or(0);
      if (r != 0 && std::isfinite(r)) rotation = r;
    }
  }
  return rotation;
}

}  // namespace

bool ffmpegTools::present() const {
  return !FFmpeg.empty() && !FFprobe.empty() && blender::blenderFileExists(FFmpeg) &&
         blender::blenderFileExists(FFprobe);
}

base::Result<std::string> videoInput::resolve() const {
  // recheck runs on each call, so the report run and the packet scan each get a fresh answer, and
  // the second may fail where the first succeeded.
  if (recheck) return recheck();
  return path;
}

// Limits ffprobe to the listed container formats and to the file protocol, so a video that refers
// to a network address doesn't make it connect. As options, these must come before the "--" that
// ends the list.
const std::vector<std::string>& videoInputGuardArgs() {
  static const std::vector<std::string> args = {"-format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm",
                                                "-protocol_whitelist", "file"};
  return args;
}

double parsePositiveFloat(std::string_view text) {
  auto v = readDecimal(base::trimSpace(text));
  if (!v || std::isnan(*v) || std::isinf(*v) || *v < 0) return 0;
  return *v;
}

// Reads a fraction such as "30000/1001", about 29.97, or a plain number. "0/0" gives 0 because the
// zero denominator is caught before the division.
double parseFrameRate(std::string_view text) {
  text = base::trimSpace(text);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return readDecimal(text).value_or(0);
  auto num = readDecimal(text.substr(0, slash));
  auto den = readDecimal(text.substr(slash + 1));
  if (!num || !den || *den == 0) return 0;
  return *num / *den;
}

base::Result<videoProbe> parseFFprobeJSON(std::string_view json) {
  auto doc = base::parseJson(json);
  if (!doc) return base::fail(fmt::format("couldn't read ffprobe's output: {}", doc.error().text()));
  if (!doc->is_object()) return base::fail("couldn't read ffprobe's output: the report is not a JSON object");
  videoProbe p;
  try {
    if (const Json* format = objectMember(*doc, "format")) {
      p.Duration = parsePositiveFloat(stringMember(*format, "duration"));
      p.Format = stringMember(*format, "format_name");
      std::string size = base::trimSpaceCopy(stringMember(*format, "size"));
      int64_t n = 0;
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
      // The size arrives as text; anything but a whole number gives 0, and probeVideo then asks
      // the file system.
      p.Size = (ec == std::errc() && end == size.data() + size.size()) ? n : 0;
    }
    bool chosen = false;
    if (const Json* streams = arrayMember(*doc, "streams")) {
      for (const Json& s : *streams) {
        if (!s.is_object()) throw shapeError{"a stream is not an object"};
        std::string type = stringMember(s, "codec_type");
        // Tested before the skip below, so an audio stream listed after the chosen video stream
        // still counts.
        if (type == "audio") p.HasAudio = true;
        if (type != "video" || chosen) continue;
        int64_t attached = 0;
        if (const Json* disp = objectMember(s, "disposition")) attached = intMember(*disp, "attached_pic");
        int64_t w = intMember(s, "width"), h = intMember(s, "height");
        // Cover art is reported as a video stream with attached_pic set to 1; passing over it lets
        // the real video be chosen even when the picture comes first.
        if (attached == 1 || w <= 0 || h <= 0) continue;
        chosen = true;
        p.Codec = stringMember(s, "codec_name");
        p.Width = int(w);
        p.Height = int(h);
        p.FPS = parseFrameRate(stringMember(s, "avg_frame_rate"));
        // An average rate that is 0 or above 1000 is dropped in favour of r_frame_rate; if that is
        // no better, FPS becomes 0.
        if (!(p.FPS > 0 && p.FPS <= 1000)) p.FPS = parseFrameRate(stringMember(s, "r_frame_rate"));
        if (!(p.FPS > 0 && p.FPS <= 1000)) p.FPS = 0;
        // The container's length takes precedence, and the stream's own is used only when that is
        // missing.
        if (!(p.Duration > 0)) p.Duration = parsePositiveFloat(stringMember(s, "duration"));
        // Counts quarter turns: 90 and -90 give 1 and 270 gives 3, so width and height are swapped
        // to match the picture as shown. 180 gives 2 and leaves them alone.
        long quarters = std::lround(std::fabs(streamRotation(s)) / 90);
        if (quarters % 2 == 1) std::swap(p.Width, p.Height);
      }
    }
    if (!chosen) return base::fail("it has no video stream");
  } catch (const shapeError& e) {
    // shapeError doesn't derive from std::exception, so the handler below wouldn't catch it.
    return base::fail(fmt::format("couldn't read ffprobe's output: {}", e.text));
  } catch (const std::exception& e) {
    return base::fail(fmt::format("couldn't read ffprobe's output: {}", e.what()));
  }
  return p;
}

// Lists the packet times of the first video stream and keeps the largest, not the last, because
// packets can be stored out of display order. Returns 0 when the input can't be resolved or
// ffprobe can't start; a scan cut short returns the largest time seen so far.
double probeDurationFromPackets(const base::ContextPtr& ctx, const ffmpegTools& tools, const videoInput& in) {
  auto path = in.resolve();
  if (!path) return 0;
  base::SpawnOptions opts;
  opts.path = tools.FFprobe;
  opts.args = {"-v", "error"};
  opts.args.insert(opts.args.end(), videoInputGuardArgs().begin(), videoInputGuardArgs().end());
  // The closing "--" ends the options, so a path that begins with a dash isn't taken for one.
  for (const char* a : {"-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0", "--"})
    opts.args.emplace_back(a);
  opts.args.push_back(*path);
  opts.stdinMode = base::Stdio::Null;
  opts.stderrMode = base::Stdio::Null;
  auto spawned = spawnMediaChild(opts);
  if (!spawned) return 0;
  auto [proc, reg] = *spawned;
  base::ContextPtr runCtx = ctx ? ctx : base::Context::background();
  // On a cancel or time-out the child's process tree is killed, which closes its output and lets
  // the read loop below end.
  auto killID = runCtx->onDone([proc] { (void)proc->killTree(SIGKILL); });
  double largest = 0;
  {
    base::LineReader lines(proc->takeStdout(), 64 << 10, kPacketLineMax);
    std::string line;
    for (;;) {
      auto more = lines.next(line);
      if (!more || !*more) break;
      // A csv line may end in a comma, and readDecimal would refuse "12.5,". A line without a
      // time, such as "N/A", counts as 0 and doesn't change the maximum.
      std::string_view v = line;
      while (!v.empty() && v.back() == ',') v.remove_suffix(1);
      largest = std::max(largest, parsePositiveFloat(v));
    }
  }  // closing our end makes a child still writing stop on a broken pipe
  (void)proc->wait(nullptr);
  // Removed only after the wait, so a cancel can still kill a child that has stopped writing but
  // hasn't exited.
  runCtx->removeCallback(killID);
  unregisterMediaChild(reg);
  return largest;
}

base::Result<videoProbe> probeVideo(const base::ContextPtr& ctx, const ffmpegTools& tools, const videoInput& in) {
  auto probeCtx = base::Context::withTimeout(ctx ? ctx : base::Context::background(), kProbeBudget);
  auto path = in.resolve();
  if (!path) return base::fail(path.error());
  std::vector<std::string> args = {"-v", "error"};
  args.insert(args.end(), videoInputGuardArgs().begin(), videoInputGuardArgs().end());
  for (const char* a : {"-print_format", "json", "-show_format", "-show_streams", "--"}) args.emplace_back(a);
  args.push_back(*path);
  auto run = runBoundedCommand(probeCtx, kProbeMaxOutput, tools.FFprobe, args);
  if (run.error) return base::fail(base::wrap(*run.error, "ffprobe couldn't read it"));
  auto p = parseFFprobeJSON(run.out);
  if (!p) return p;
  // Reached only when neither the container nor the stream states a length, since this scan has to
  // go through the whole file.
  if (!(p->Duration > 0)) p->Duration = probeDurationFromPackets(probeCtx, tools, in);
  if (p->Size <= 0) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) p->Size = st.st_size;
  }
  return p;
}

std::string describeVideoProbe(const videoProbe& p) {
  std::string s = fmt::format("{:.1f} s, {}x{}", p.Duration, p.Width, p.Height);
  // A rate of 0 means unknown, so it is left out instead of being shown as 0 fps.
  if (p.FPS > 0) s += fmt::format(", {} fps", formatVideoFPS(p.FPS));
  return s;
}

}  // namespace kavrino::media
