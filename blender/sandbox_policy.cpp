/*
 * Turns the launcher's named parameters into three path lists: what Blender may read, write and
 * execute. A missing parameter reads as an empty string, and empty or relative paths are dropped,
 * so an absent name narrows the policy instead of failing.
 */
#include "blender/sandbox_policy.h"

#include "base/path.h"
#include "base/strings.h"

namespace kavrino::blender {

platform::SandboxPolicy blenderSandboxPolicy(const SandboxParams& params, const std::string& interpreter) {
  auto param = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string exe = param("BLENDER_EXE");
  const std::string app = param("BLENDER_APP");
  const std::string data = param("BLENDER_DATA");
  const std::string home = param("HOME");
  platform::SandboxPolicy policy;
  auto add = [](std::vector<std::string>& list, const std::string& path) {
    if (!path.empty() && base::startsWith(path, "/")) list.push_back(path);
  };
  // With no data folder the result stays empty for add to drop; joining first could turn a bare
  // name into a path of its own.
  auto inData = [&](const char* name) { return data.empty() ? std::string() : base::joinPath(data, name); };
  auto inHome = [&](const char* name) { return home.empty() ? std::string() : base::joinPath(home, name); };

  for (const char* p : {"/usr", "/etc/ld.so.cache", "/etc/fonts", "/etc/localtime", "/proc", "/sys/devices/system/cpu",
                        "/dev/urandom"}) {
    add(policy.read, p);
  }
  add(policy.read, app);
  add(policy.read, param("ADAPTER"));
  add(policy.read, inData("addons"));
  add(policy.read, inData("python-packages"));
  add(policy.read, inHome(".local/share/fonts"));
  add(policy.read, inHome(".fonts"));

  add(policy.write, inData("run"));
  add(policy.write, inData("checkpoints"));
  add(policy.write, inData("work"));
  add(policy.write, "/dev/null");
  add(policy.write, "/dev/dri");

  add(policy.exec, exe);
  add(policy.exec, interpreter);
  // /usr is compared by itself because the prefix test needs its trailing slash, which in turn
  // keeps a folder like /usrlocal from passing as part of /usr.
  if (!app.empty() && app != "/usr" && !base::startsWith(app, "/usr/")) add(policy.exec, app);
  return policy;
}

}  // namespace kavrino::blender
