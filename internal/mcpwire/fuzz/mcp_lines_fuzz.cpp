// Fuzz target for the stdio MCP servers' line readers. The first two bytes choose a line
// cap (1-256) and a read size (1-64); the rest is the stream.
//   - The line reader of `mcp` and `kavrino-harness-mcp` reads the stream from a memory
//     file: it must yield exactly the stream's lines in order, with each line over the cap
//     refused once (kind "too_long") and the reader going on after it; every line must get
//     a well-formed answer when it is no request.
//   - The vault server reads the same stream in pieces of the read size from a read-only
//     empty vault: every answer line must be a JSON-RPC 2.0 object.
// A broken invariant aborts.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "internal/mcpwire/wire.h"
#include "internal/vaultmcp/server.h"

namespace {

using namespace kavrino;

[[noreturn]] void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "mcp lines fuzz invariant broken: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(std::min<size_t>(detail.size(), 400)), detail.data());
  std::abort();
}

void checkAnswerLine(std::string_view line) {
  auto v = base::parseJson(line);
  if (!v || !v->is_object()) broken("answer is not a JSON object", line);
  auto version = v->find("jsonrpc");
  if (version == v->end() || *version != "2.0") broken("answer without jsonrpc 2.0", line);
  if (!v->contains("result") && !v->contains("error")) broken("answer with neither result nor error", line);
}

void lineReader(std::string_view stream, size_t cap, size_t buffer) {
  int fd = ::memfd_create("mcp-lines", MFD_CLOEXEC);
  if (fd < 0) broken("memfd_create", "");
  base::UniqueFd owned(fd);
  if (!stream.empty() && ::write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) broken("write", "");
  ::lseek(fd, 0, SEEK_SET);

  // The lines a reader must see: the stream split at line feeds, the last piece only
  // when it is not empty.
  std::vector<std::string_view> want;
  for (size_t start = 0; start < stream.size();) {
    size_t nl = stream.find('\n', start);
    if (nl == std::string_view::npos) {
      want.push_back(stream.substr(start));
      break;
    }
    want.push_back(stream.substr(start, nl - start));
    start = nl + 1;
  }

  base::LineReader reader(std::move(owned), buffer, cap, false);
  std::string line;
  for (size_t i = 0;; ++i) {
    auto got = reader.next(line);
    if (i == want.size()) {
      if (!got || *got) broken("a line after the end", line);
      return;
    }
    if (want[i].size() > cap) {
      if (got || got.error().kind() != "too_long") broken("over-long line not refused", want[i]);
      continue;
    }
    if (!got || !*got) broken("line missing", want[i]);
    if (line != want[i]) broken("line differs", line);
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\r')) trimmed.remove_prefix(1);
    if (!trimmed.empty() && !mcpwire::parseRequest(trimmed)) {
      checkAnswerLine(mcpwire::encodeResponse(mcpwire::unreadableRequestResponse(trimmed)));
    }
  }
}

class PieceReader : public vaultmcp::Reader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

class Collect : public vaultmcp::Writer {
 public:
  base::Status write(std::string_view data) override {
    out += data;
    return {};
  }
  std::string out;
};

// One empty vault for the whole run, removed at exit.
struct EmptyVault {
  EmptyVault() {
    char tmpl[] = "/tmp/mcp-lines-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) broken("mkdtemp", "");
    dir = tmpl;
  }
  ~EmptyVault() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

void vaultServer(std::string_view stream, size_t piece) {
  static EmptyVault folder;
  auto vault = vaultmcp::Open(folder.dir, true);
  if (!vault) broken("open vault", vault.error().text());
  PieceReader in(stream, piece);
  Collect out;
  vaultmcp::Server server(std::move(*vault), in, out);
  if (auto s = server.Run(); !s) broken("vault server failed", s.error().text());
  std::string_view rest = out.out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) broken("answer without a line end", rest);
    checkAnswerLine(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t cap = 1 + data[0];
  size_t piece = 1 + data[1] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  lineReader(stream, cap, piece);
  vaultServer(stream, piece);
  return 0;
}
