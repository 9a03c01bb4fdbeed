// Test-only: a zip built in memory and a loopback release host serving it as the Roblox
// animation add-on's release, with the size and digest settings pointed at it.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "base/net/http.h"
#include "base/net/loopback_fakes_test.h"
#include "base/strings.h"

namespace kavrino::blender::testing_support {

struct ZipEntry {
  std::string name;
  std::string data;       // a file's content
  mode_t mode = 0644;     // permission bits as stored
  bool folder = false;
};

inline std::string buildZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_size(entry, e.folder ? 0 : static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!e.folder) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Serves one body at /rbx_anims_v3.0.1.zip; the settings name it with its size and digest
// until the host ends.
class AddonReleaseHost {
 public:
  AddonReleaseHost() {
    base::env::set("KAVRINO_RBXMONKEY_URL", "http://" + server_.address() + "/rbx_anims_v3.0.1.zip");
  }
  ~AddonReleaseHost() {
    for (const char* name : {"KAVRINO_RBXMONKEY_URL", "KAVRINO_RBXMONKEY_SIZE_FOR_TESTING",
                             "KAVRINO_RBXMONKEY_SHA256_FOR_TESTING"}) {
      base::env::unset(name);
    }
  }
  // pinned: the bytes the size and digest settings describe (the body unless given).
  void serve(std::string body, int status = 200, std::string pinned = "\x01") {
    if (pinned == "\x01") pinned = body;
    base::env::set("KAVRINO_RBXMONKEY_SIZE_FOR_TESTING", std::to_string(pinned.size()));
    base::env::set("KAVRINO_RBXMONKEY_SHA256_FOR_TESTING", base::hexEncode(base::sha256(pinned)));
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  int requests() const { return requests_; }

 private:
  std::mutex mu_;
  std::string body_;  // guarded by mu_
  int status_ = 200;  // guarded by mu_
  std::atomic<int> requests_{0};
  base::net::testing_support::LoopbackServer server_{[this](base::net::ResponseWriter& w, base::net::Request&) {
    requests_++;
    std::lock_guard lock(mu_);
    if (status_ != 200) return base::net::writeText(w, status_, "no");
    w.header().set("Content-Type", "application/zip");
    w.writeHeader(200);
    w.write(body_);
  }};
};

}  // namespace kavrino::blender::testing_support
