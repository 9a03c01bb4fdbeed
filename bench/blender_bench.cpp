// Measures the shared Blender's costs against their bare floor, each pair in one run:
//   - launch to ready (ensureBlender) against a bare `blender --background --python` of an
//     empty script, to its exit;
//   - run_python(print(1)) through the `mcp` binary, version gate included, against a
//     direct POST /run to the same adapter (p50 of each), with a chat (its GLB preview
//     included) and without one (the tool server's own work alone);
//   - a link-safe 4 KiB atomic write below a Blender root against base::atomicWriteFile
//     without fsync;
//   - a turn checkpoint (checkpointBlenderTurn) against a direct POST /run of the same
//     copy-save, and the GLB preview step of a one-cube scene;
//   - the render tool's own work for 20 renders (manifest, gallery post, summary), no peer.
// Usage: blender_bench --binary PATH --adapter tests/fakes/blender_adapter.py
//                      [--blender /usr/bin/blender] [--calls N]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "bench/lib/bench_line.h"
#include "base/fs.h"
#include "base/process.h"
#include "blender/checkpoints.h"
#include "blender/client.h"
#include "blender/launch.h"
#include "blender/paths.h"
#include "blender/previews.h"
#include "blender/render_roots.h"
#include "blender/render_tool.h"
#include "mcp/proxy.h"
#include "blender/safe_files.h"

namespace {

using namespace kavrino;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = arg(argc, argv, "--binary", "");
  const std::string adapter = arg(argc, argv, "--adapter", "tests/fakes/blender_adapter.py");
  const std::string blenderExe = arg(argc, argv, "--blender", "/usr/bin/blender");
  const int calls = std::stoi(arg(argc, argv, "--calls", "50"));
  if (binary.empty()) {
    std::fprintf(stderr, "usage: blender_bench --binary PATH --adapter FILE [--blender PATH] [--calls N]\n");
    return 2;
  }
  char tmpl[] = "/tmp/blender-bench-XXXXXX";
  const std::string top = ::mkdtemp(tmpl);
  const std::string key = "kavrino_benchKey0123456789";
  base::env::set("KAVRINO_USERDATA", top + "/userdata");
  base::env::set("HOME", top + "/home");
  base::env::set("XDG_CONFIG_HOME", top + "/config");
  base::env::set("KAVRINO_SERVICE_URL", "http://127.0.0.1:1");  // down: the adapter on disk is used
  base::env::set("KAVRINO_BLENDER_PATH", blenderExe);
  base::env::set("PORT", "1");  // no server: gallery and preview posts fail at once
  base::env::set("TMPDIR", top);
  (void)base::makeDirs(blender::blenderDataDir(), 0700);
  std::filesystem::copy_file(adapter, blender::blenderAdapterScriptPath());
  std::ofstream(top + "/empty.py") << "";

  std::vector<double> bare, ours;
  for (int i = 0; i < 3; ++i) {
    base::SpawnOptions opts;
    opts.path = blenderExe;
    opts.args = {"--background", "--factory-startup", "--python", top + "/empty.py"};
    opts.stdinMode = opts.stdoutMode = opts.stderrMode = base::Stdio::Null;
    auto t0 = Clock::now();
    if (auto p = base::Process::spawn(opts)) (void)(*p)->wait();
    bare.push_back(ms(Clock::now() - t0));

    auto t1 = Clock::now();
    auto client = blender::ensureBlender(key);
    if (!client) {
      std::fprintf(stderr, "launch failed: %s\n", client.error().text().c_str());
      return 1;
    }
    ours.push_back(ms(Clock::now() - t1));
    if (i < 2) {
      int64_t pid = blender::readBlenderState().state.pid;
      base::Json force = {{"force", true}};
      (void)client->call("POST", "/shutdown", &force, 3s, nullptr);
      blender::waitBlenderProcessExit(pid, 10s);
    }
  }
  bench::print({"Blender launch to ready, p50", p50(ours) / 1000, "s", "blender --python empty.py", p50(bare) / 1000});
  bench::print({"Blender launch to ready, p50 cost over bare blender", (p50(ours) - p50(bare)) / 1000, "s"});

  auto client = blender::connectRunningBlender();
  // run_python(print(1)) through an `mcp` process of the given chat, each call paired with
  // a direct POST /run just before it so that both see the same load; p50 of each. A chat's
  // call also has Blender export the scene's GLB preview, one without a chat does not.
  struct Paired {
    double mcp = 0;
    double direct = 0;
  };
  auto runViaMCP = [&](const std::string& chat) -> std::optional<Paired> {
    base::SpawnOptions mcpOpts;
    mcpOpts.path = binary;
    mcpOpts.args = {"mcp", key, top, chat, "0", "", top + "/mcp.log"};
    mcpOpts.stderrMode = base::Stdio::Null;
    auto mcp = base::Process::spawn(mcpOpts);
    if (!mcp) {
      std::fprintf(stderr, "mcp: %s\n", mcp.error().text().c_str());
      return std::nullopt;
    }
    auto in = (*mcp)->takeStdin();
    base::LineReader out((*mcp)->takeStdout());
    std::string line;
    std::vector<double> viaMCP, direct;
    for (int i = 0; i < calls + 1; ++i) {
      std::string req = fmt::format(
          R"j({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"kavrino_blender_run_python","arguments":{{"code":"print(1)"}}}}}})j",
          i) + "\n";
      auto t0 = Clock::now();
      (void)blender::runBlenderCode(*client, "print(1)", 60, 70s);
      auto t1 = Clock::now();
      (void)base::writeAllFd(in.get(), req);
      if (!out.next(line).value_or(false)) break;
      if (i == 0) continue;  // the first call adopts Blender and reads the adapter
      direct.push_back(ms(t1 - t0));
      viaMCP.push_back(ms(Clock::now() - t1));
    }
    in.reset();
    (void)(*mcp)->wait();
    return Paired{p50(viaMCP), p50(direct)};
  };
  auto viaChat = runViaMCP("bench");
  auto viaNoChat = runViaMCP("");
  if (!viaChat || !viaNoChat) return 1;
  bench::print({"run_python(print(1)) via mcp, p50", viaChat->mcp, "ms", "direct POST /run", viaChat->direct});
  bench::print({"run_python(print(1)) via mcp, p50 cost over direct", viaChat->mcp - viaChat->direct, "ms"});
  bench::print({"run_python(print(1)) via mcp without a chat (no GLB preview), p50", viaNoChat->mcp, "ms",
                "direct POST /run", viaNoChat->direct});
  bench::print({"run_python(print(1)) via mcp without a chat, p50 cost over direct", viaNoChat->mcp - viaNoChat->direct,
                "ms"});

  {
    mcp::MCPProxy proxy(key, top, "bench-chat", 0, "", top + "/mcp-bench.log", "", "", "");
    (void)blender::runBlenderCode(*client, "bpy.ops.wm.read_homefile(use_empty=True)\nbpy.ops.mesh.primitive_cube_add()",
                                  60, 70s);
    std::vector<double> checkpoint, copySave, preview;
    for (int i = 0; i < 10; ++i) {
      blender::noteBlenderTurn("bench-chat", 1000 + i);
      auto t0 = Clock::now();
      blender::checkpointBlenderTurn(proxy, *client);
      checkpoint.push_back(ms(Clock::now() - t0));
      auto t1 = Clock::now();
      (void)blender::runBlenderCode(*client, blender::blenderCheckpointSaveCode(top + "/direct.blend"), 120, 130s);
      copySave.push_back(ms(Clock::now() - t1));
      auto t2 = Clock::now();
      blender::sendBlenderPreviewToUI(proxy, "run_python", base::Json::object(), "");
      preview.push_back(ms(Clock::now() - t2));
    }
    bench::print({"turn checkpoint, p50", p50(checkpoint), "ms", "direct POST /run copy-save", p50(copySave)});
    bench::print({"turn checkpoint, p50 cost over direct copy-save", p50(checkpoint) - p50(copySave), "ms"});
    bench::print({"GLB preview step (one cube), p50", p50(preview), "ms"});

    const std::string folder = blender::rendersFolder() + "/Bench";
    (void)base::makeDirs(folder, 0755);
    base::Json renders = base::Json::array();
    for (int i = 0; i < 20; ++i) {
      renders.push_back({{"name", fmt::format("Item{}", i)}, {"path", fmt::format("{}/item{}.png", folder, i)},
                         {"width", 512}, {"height", 512}, {"objects", 1}, {"studioPath", ""}});
    }
    base::Json answer = {{"ok", true}, {"engine", "BLENDER_WORKBENCH"}, {"renders", renders}, {"sheet", "iVBOR"}};
    std::vector<double> finish;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      (void)blender::finishBlenderRender(proxy, "1", "Bench", folder, answer, "");
      finish.push_back(ms(Clock::now() - t0));
    }
    // The gallery post goes to a closed port, so this is the tool's own work alone.
    bench::print({"render tool's own work for 20 renders, p50", p50(finish), "ms"});
  }

  std::ofstream(blender::blenderConfinedMarkerPath()) << "";  // link-safe mode on
  const std::string root = blender::kavrinoFolder("Renders", "renders");
  const std::string plain = top + "/plain";
  (void)base::makeDirs(plain, 0700);
  const std::string data(4096, 'k');
  std::vector<double> safe, atomic;
  base::AtomicWriteOptions noSync;
  noSync.syncData = false;
  for (int i = 0; i < 500; ++i) {
    auto t0 = Clock::now();
    (void)blender::writeBlenderBytes(root + "/file.bin", data, 0600);
    safe.push_back(ms(Clock::now() - t0));
    auto t1 = Clock::now();
    (void)base::atomicWriteFile(plain + "/file.bin", data, noSync);
    atomic.push_back(ms(Clock::now() - t1));
  }
  bench::print({"link-safe 4 KiB write below a Blender root, p50", p50(safe), "ms", "atomicWriteFile no fsync",
                p50(atomic)});

  if (auto pid = blender::readBlenderState().state.pid; pid > 0) {
    (void)blender::killBlenderProcess(pid);
    blender::waitBlenderProcessExit(pid, 10s);  // a dying Blender may still write below top
  }
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
  return 0;
}
